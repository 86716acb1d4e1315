/*
 * Maps a format name to its enum value by exact comparison, so "PDF" is refused; nullopt equals
 * none of the literals and reaches the throw.
 */
#include "services/report/plancraft/setup/output_formats.hpp"

#include "common/errors.hpp"

namespace plancraft::setup {

OutputFormat output_format_of(const std::optional<std::string> &name, const std::string &shown) {
    if (name == "hwpx") return OutputFormat::hwpx;
    if (name == "pdf") return OutputFormat::pdf;
    if (name == "docx") return OutputFormat::docx;
    if (name == "pptx") return OutputFormat::pptx;
    throw common::ValueError("지원하지 않는 출력 형식입니다: " + shown);
}

}  // namespace plancraft::setup
