// Plain text of each page of a PDF, through poppler's C++ interface, in
// content-stream order. Poppler's own diagnostics are silenced: a damaged
// file is reported by the error thrown here, not on standard error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common::pdf {

// One entry per page in document order; a page without text gives "". Line
// ends inside a page are "\n"; trailing line ends and page breaks are dropped.
// Throws common::ValueError when the bytes are not a readable PDF (or it is
// locked with a password).
std::vector<std::string> page_texts(std::string_view pdf_bytes);

}  // namespace common::pdf
