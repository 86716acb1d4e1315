// Table CSV as Python's csv.writer writes it with its default dialect:
// comma-separated, a field quoted only when it holds a comma, a double quote,
// CR or LF (inner quotes doubled), every record ending in CR LF, and a record
// of exactly one empty field written as "" so it does not read back as an
// empty line. The text starts with a UTF-8 byte-order mark.
#pragma once

#include <string>
#include <vector>

namespace plancraft::cache {

using CsvRecord = std::vector<std::string>;

std::string csv_with_bom(const std::vector<CsvRecord> &records);

}  // namespace plancraft::cache
