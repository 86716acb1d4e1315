// The one entry for a document's date: the date its own metadata records
// (reader chosen by the file name's extension), else the file's modification
// time in UTC ("+00:00"), else the current local time without offset. It
// always answers text; no failure reaches the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "plugins/rag/docmill/dates/log_line.hpp"

namespace docmill::dates {

using DateReader = std::function<std::optional<std::string>(const std::string &file_path)>;

// One reader per family; an empty slot answers no value, so those files take
// the file time.
struct DateReaders {
    DateReader pdf;
    DateReader hwp;
    DateReader office;
};

DateReaders default_date_readers(const LogLine &debug);

std::string get_original_modification_date(const std::string &file_path, const DateReaders &readers,
                                           const LogLine &debug);
// The default readers, lines to the module's logger.
std::string get_original_modification_date(const std::string &file_path);

}  // namespace docmill::dates
