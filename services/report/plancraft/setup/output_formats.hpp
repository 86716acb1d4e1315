// The report's output formats and the writer each one takes
// (_initialize_document): HWPX (with a companion PDF when asked), PDF, DOCX
// and PPTX slides.
#pragma once

#include <optional>
#include <string>

namespace plancraft::setup {

enum class OutputFormat { hwpx, pdf, docx, pptx };

// The format `name` names (nullopt: the value is not text); anything else is
// ValueError naming the value as `shown`.
OutputFormat output_format_of(const std::optional<std::string> &name, const std::string &shown);

// Only HWPX reports are written twice, the second time as PDF.
inline bool takes_companion_pdf(OutputFormat format) { return format == OutputFormat::hwpx; }

}  // namespace plancraft::setup
