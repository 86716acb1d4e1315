// An extraction's text (or its page documents) cut into chunk records, as
// single-file and batch ingestion both cut it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugins/rag/docmill/processor/ingest/ingest.hpp"

namespace docmill::ingest {

// The chunk records of `text` (or of `pages` when given: each page cut apart,
// its chunks carrying the page's own metadata map). `strategy` is the
// chunking_strategy setting, str or None; any other value is refused.
std::vector<Value> split_document(const std::string &text, const std::optional<std::string> &ext, const Value &strategy,
                                  const std::vector<PageDocument> *pages);

}  // namespace docmill::ingest
