// The safe-name rule of artifact file names: the name part every writer and
// every search for a subsection's files rebuilds from a section or subsection name.
#pragma once

#include <string>
#include <string_view>

namespace plancraft::output {

// Spaces (U+0020 only) become "_", then every character other than ASCII
// letters and digits, Hangul syllables U+AC00..U+D7A3, "_" and "-" is
// removed; nothing left gives "unnamed_section". `name` is valid UTF-8.
std::string sanitize_filename(std::string_view name);

}  // namespace plancraft::output
