// A PDF's own date: the ModDate entry of its document information, else its
// CreationDate, as the wall-clock time the PDF records (the zone part is
// neither applied nor kept).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugins/rag/docmill/dates/log_line.hpp"

namespace docmill::dates {

// "D:" and fourteen decimal digits (any Unicode Nd digit, by its value) at the
// start of the text, forming a real date and time: "YYYY-MM-DDTHH:MM:SS".
// Anything else gives no value; it never throws.
std::optional<std::string> parse_pdf_date(std::string_view date_str);

// Reads the information dictionary once through poppler; every failure is one
// debug line ("PDF 메타데이터 추출 실패: ...") and no value.
std::optional<std::string> extract_pdf_modification_date(const std::string &file_path, const LogLine &debug);

}  // namespace docmill::dates
