// Size caps of the readers, taken from the deployment settings so a
// deployment can raise or lower them: a file or a table past its cap is
// refused with an error naming the setting, before the memory is spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace docmill::extract {

constexpr size_t DEFAULT_MAX_TEXT_FILE_BYTES = size_t{256} << 20;

// The deployment setting `name` as a byte count; `fallback` when it is absent
// or not a whole number above 0.
size_t size_setting(const std::string &name, size_t fallback);

// MAX_TEXT_FILE_BYTES: the largest plain-text or source-code file read.
size_t text_file_limit();

// common::ValueError when the regular file at `path` is larger than
// text_file_limit(); nothing for a file that cannot be looked at (its reader
// reports that).
void check_text_file_size(const std::string &path);

// The most text a fallback reader that writes out the characters of an
// uncompressed legacy file as they are (catppt for a ".ppt" deck) can give for
// a file of `file_size` bytes; what it writes past that is a damaged length
// field read as text, not the file's text.
size_t fallback_text_limit(uint64_t file_size);

}  // namespace docmill::extract
