// The text a file's path is stored under. Paths travel as the file system
// gives them (bytes); the database's text holds UTF-8 only, so every entry
// point that writes, finds or removes a document's rows names its path (and
// base name) by this one form.
#pragma once

#include <string>
#include <vector>

namespace docmill::ingest {

// The path itself where it is UTF-8; otherwise each byte that is not written
// "\xNN", as Python's bytes.decode("utf-8", "backslashreplace") writes it.
// Applied to its own result it changes nothing, and the slashes and dots of
// the path stay where they are (abspath and basename commute with it).
std::string stored_path_text(const std::string &path);

// The stored source of the entry `name` of `folder` as the caller spells the
// folder: what a document's rows are written, found and deleted by.
std::string stored_source(const std::string &folder, const std::string &name);

// The other files (absolute paths) whose stored form is that of `path`: a
// name holding the byte 0xff and one holding the four characters "\xff" in
// the same folder would otherwise share one document, each run replacing the
// other's rows. Only a stored form holding a "\x" escape can be shared, so a
// folder is read only then. Empty when the path's stored form is its own.
std::vector<std::string> files_sharing_stored_path(const std::string &path);

// The refusal of `path`, whose stored form `others` have too, naming them all.
std::string shared_stored_path_message(const std::string &path, const std::vector<std::string> &others);
// That refusal for the files found sharing; empty when there is none.
std::string shared_stored_path_error(const std::string &path);

}  // namespace docmill::ingest
