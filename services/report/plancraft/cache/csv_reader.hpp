// Table CSV read back as Python's csv.reader reads a file opened with
// encoding "utf-8-sig" in text mode: a leading byte-order mark dropped, CR LF
// and CR read as LF (inside quoted fields too), then the default dialect:
// comma separator, double-quote quoting with doubled quotes inside, a quote
// inside an unquoted field kept as it is, text after a closing quote appended
// to the field, a blank line an empty row, and a quoted field left open at
// the end of the text ending its row.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "services/report/plancraft/cache/csv_writer.hpp"

namespace plancraft::cache {

// The records of `text` (already decoded UTF-8, newlines as the file has
// them). A field longer than the csv module's limit (131072 characters) is
// common::ValueError with the module's message.
std::vector<CsvRecord> csv_records_of_text(std::string_view text);

// The records of the file at `path`: strict UTF-8 (common::UnicodeDecodeError
// with Python's message otherwise), an opening failure as common::OSError.
std::vector<CsvRecord> csv_records_of_file(const std::string &path);

}  // namespace plancraft::cache
