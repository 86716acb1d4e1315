// The page-break directive of an executive summary: a line "#pagebreak: false"
// (white space allowed after "#" and after the colon, any letter case).
#pragma once

#include <string_view>

namespace plancraft::setup {

// False only when the first directive in `summary` says false. `summary` is valid UTF-8.
bool extract_pagebreak_setting(std::string_view summary);

}  // namespace plancraft::setup
