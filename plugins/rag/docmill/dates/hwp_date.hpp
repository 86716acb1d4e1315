// The HWP family's own dates: an HWPX package's document metadata
// ("Contents/content.hpf", OPF meta elements) and an HWP compound file's
// summary-information stream (FILETIME fields of the last save and creation).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/datetime.hpp"
#include "plugins/rag/docmill/dates/log_line.hpp"

namespace docmill::dates {

// Routes by the file name's extension alone: ".hwpx" to the package reader,
// ".hwp" to the compound-file reader, anything else no value. Never throws.
std::optional<std::string> extract_hwp_modification_date(const std::string &file_path, const LogLine &debug);

// Opens the file as a ZIP archive and reads "Contents/content.hpf" (exact,
// case-sensitive name) within the archive's caps. Never throws.
std::optional<std::string> extract_hwpx_metadata(const std::string &file_path, const LogLine &debug);

// The package document's bytes to document date text: a meta named
// "modified-date" or "created-date" (first in document order with a readable
// content), else the first readable date-like attribute of any meta. Never throws.
std::optional<std::string> parse_hwpx_content_hpf(std::string_view xml_data, const LogLine &debug);

// One date text with "Z", "+09:00" and "+09'00'" dropped (not applied), read
// as ISO 8601 when it holds a "T", else as "%Y-%m-%d". No value on failure.
std::optional<common::datetime::DateTime> parse_hwpx_date(std::string_view date_str);

// The last-save (else creation) time of an HWP compound file's summary
// stream, as local wall-clock text. Never throws; a file that is not a
// compound file is no value without a line.
std::optional<std::string> extract_hwp_metadata(const std::string &file_path, const LogLine &debug);

// The summary-information stream's bytes to document date text, by the two
// FILETIME fields; throws common::ValueError for a time the calendar cannot
// hold (past the year 9999).
std::optional<std::string> hwp_summary_date(std::string_view summary_data, const LogLine &debug);

}  // namespace docmill::dates
