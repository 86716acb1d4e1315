// Stable file ids: a version-5 UUID (URL namespace) over the lexically
// normalised path, the same in every process and on every POSIX host.
#pragma once

#include <string>
#include <string_view>

namespace docmill {

// `file_path` is UTF-8 text; the id is 36 lower-case characters.
std::string generate_file_id(std::string_view file_path);

}  // namespace docmill
