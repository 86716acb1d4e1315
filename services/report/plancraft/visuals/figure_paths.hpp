// Where the figures go: the absolute form of a folder as the generator makes
// it, and the names of a figure's files.
#pragma once

#include <string>
#include <string_view>

namespace plancraft::visuals {

// _ensure_absolute_path: an absolute path unchanged (not even normalised);
// a relative one joined to the working folder and normalised (os.path.abspath).
std::string ensure_absolute_path(std::string_view path);

// The Mermaid source beside an image: the path cut before its last "." (in the
// whole text, folders included), then ".mmd"; no "." at all appends ".mmd".
std::string mermaid_source_path(std::string_view output_path);

}  // namespace plancraft::visuals
