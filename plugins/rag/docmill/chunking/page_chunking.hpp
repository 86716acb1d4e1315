// Chunking that keeps page numbers: per-page items, and one text cut at its
// page headings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "plugins/rag/docmill/chunking/handover.hpp"

namespace docmill::chunking {

// Each page item chunked by itself; the joined-text fallback when no page gives a record.
std::vector<ChunkRecord> chunk_page_documents(const std::vector<PageItem> &items, const std::string &strategy,
                                              ChunkSizes sizes, const SplitterFactory &factory);

// Records per page heading ("# 3 페이지" or "## 개요 (3 페이지)"), or nullopt
// (after its log line) when the text holds neither form.
std::optional<std::vector<ChunkRecord>> chunk_page_markers(const std::string &text, ChunkSizes sizes,
                                                           const SplitterFactory &factory);

}  // namespace docmill::chunking
