// DocumentProcessor.extract_text as plain C++: the entry checks on the path,
// the settings read at the entry and the fixed order in which the routes are
// tried. Every collaborator is reached through `Host`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugins/rag/docmill/processor/extract/extract_result.hpp"
#include "plugins/rag/docmill/processor/extract/host.hpp"

namespace docmill::extract {

// The 52 extensions ingestion accepts, lower case with the leading dot.
const std::vector<std::string> &supported_extensions();
bool is_supported_extension(std::string_view ext);
// The 17 extensions the source-code route reads.
bool is_source_code_extension(std::string_view ext);

// The lower-cased extension of a path: from the last dot of its last component,
// leading dots not counting; "" when there is none.
std::string extension_of(std::string_view path);

// One extraction. Never throws an ordinary error: every failure is logged and
// ends in NoResult; only what a collaborator throws that is not a
// std::exception (a host interrupt) passes through.
ExtractResult extract_text(Host &host, const std::string &file_path, const CallerSettings &settings);

}  // namespace docmill::extract
