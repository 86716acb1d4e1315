// A DOCX, PPTX or XLSX document's own date, from the core properties of its
// package ("docProps/core.xml"): dcterms:modified, else dcterms:created, else
// the first other element whose name speaks of a time or a date.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "plugins/rag/docmill/dates/log_line.hpp"

namespace docmill::dates {

// The core-properties bytes to document date text: the value with every "Z"
// removed, read by fromisoformat, written back by isoformat (an offset the
// text carries is kept, never applied). Never throws; a text that does not
// parse is passed over silently, other failures are one debug line.
std::optional<std::string> parse_office_core_properties(std::string_view xml_data, const LogLine &debug);

// The failure line of parse_office_core_properties, for content that could
// not even be handed over as bytes.
void log_office_xml_failure(const std::string &why, const LogLine &debug);

// Opens the file as a ZIP archive (whatever its extension) and reads the
// core properties of a ".docx", ".pptx" or ".xlsx" file. Never throws.
std::optional<std::string> extract_office_modification_date(const std::string &file_path, const LogLine &debug);

}  // namespace docmill::dates
