// JSON files as the report module's file helpers and caches write and read
// them: UTF-8, indented by two blanks, non-ASCII kept, no final line end.
#pragma once

#include <string>

#include "common/json.hpp"

namespace plancraft::context {

// The text json.dump(value, f, ensure_ascii=False, indent=2) writes.
std::string json_file_text(const common::Value &value);

// Writes `value` whole under `path` through a temporary name and a rename: a
// failed or interrupted write leaves the earlier file as it was. The folder is
// not created. Throws common::OSError kinds with Python's texts.
void write_json_file(const std::string &path, const common::Value &value);

// The one JSON document of a UTF-8 file (json.load of a text file). Throws
// NotFoundError/OSError for the file, UnicodeDecodeError for its bytes and
// ValueError for its JSON, with Python's texts.
common::Value read_json_file(const std::string &path);

// type(value).__name__ of a parsed document's top level.
const char *json_kind(const common::Value &value);

// The file's modification time in seconds since the epoch (os.path.getmtime);
// throws common::OSError when its status cannot be read.
double modification_time(const std::string &path);

}  // namespace plancraft::context
