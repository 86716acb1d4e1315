// Loaders of the binary office formats that predate the XML packages: ".xls"
// workbooks (BIFF, through libfreexl) and ".ppt" slide decks (the records of
// the compound file's "PowerPoint Document" stream). Same document shape as
// the package loaders beside them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "plugins/rag/docmill/processor/extract/host.hpp"

namespace docmill::extract {

// One document per sheet in workbook order; rows one per line, cells by tabs.
std::vector<LoadedDocument> load_xls_file(const std::string &path);

// One document per slide in the order the deck stores them: the text of the
// slide's text boxes and placeholders, one paragraph per line. Master, notes
// and handout text is left out. common::ValueError for a damaged deck.
std::vector<LoadedDocument> load_ppt_file(const std::string &path);

// The slide texts of a "PowerPoint Document" stream (exposed for tests).
std::vector<std::string> ppt_slide_texts(std::string_view stream);

}  // namespace docmill::extract
