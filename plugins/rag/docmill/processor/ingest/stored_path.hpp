// The text a file's path is stored under. Paths travel as the file system
// gives them (bytes); the database's text holds UTF-8 only, so every entry
// point that writes, finds or removes a document's rows names its path (and
// base name) by this one form.
#pragma once

#include <string>

namespace docmill::ingest {

// The path itself where it is UTF-8; otherwise each byte that is not written
// "\xNN", as Python's bytes.decode("utf-8", "backslashreplace") writes it.
// Applied to its own result it changes nothing, and the slashes and dots of
// the path stay where they are (abspath and basename commute with it).
std::string stored_path_text(const std::string &path);

}  // namespace docmill::ingest
