// Where split_text (Part 7.101) hands over to the strategies of Parts 7.102 to
// 7.106. Those strategies come with a later issue; until they are installed each
// step takes its Part's fall-back path:
// - page documents (7.102): the joined-text fallback of Part 7.102 (steps 5 to 9);
// - page markers (7.103): "no page heading", so the call goes on as "default";
// - the two semantic attempts (7.104, 7.106): nothing obtained, so the default path runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugins/rag/docmill/chunking/records.hpp"
#include "plugins/rag/docmill/chunking/text_splitter.hpp"

namespace docmill::chunking {

struct ChunkSizes {
    int64_t chunk_size = 1000;
    int64_t chunk_overlap = 200;
};

// Builds the facility's splitters. Tests replace it to make a preset fail.
class SplitterFactory {
  public:
    virtual ~SplitterFactory() = default;
    virtual std::unique_ptr<TextSplitter> from_language(const LanguageArg &language, int64_t chunk_size,
                                                        int64_t chunk_overlap) const;
    // The standard splitter of Part 7.101: spaced punctuation up to a chunk size of 200, bare above.
    virtual std::unique_ptr<TextSplitter> standard(int64_t chunk_size, int64_t chunk_overlap) const;
};

// Part 7.102: records for a non-empty list of page items (the strategy as settled by Part 7.101).
using PageDocumentChunker =
    std::function<std::vector<ChunkRecord>(const std::vector<PageItem> &, const std::string &strategy, ChunkSizes)>;
// Part 7.103: records, or nullopt when the text holds no page heading.
using PageMarkerChunker = std::function<std::optional<std::vector<ChunkRecord>>(const std::string &text, ChunkSizes)>;
// Parts 7.104 and 7.106: records (possibly empty for 7.104), or nullopt to hand over.
using SemanticAttempt = std::function<std::optional<std::vector<ChunkRecord>>(const std::string &text, ChunkSizes)>;

struct Handovers {
    PageDocumentChunker page_documents;  // empty: joined-text fallback
    PageMarkerChunker page_markers;      // empty: no page heading
    SemanticAttempt semantic_first;      // empty: nothing obtained
    SemanticAttempt semantic_second;     // empty: nothing obtained
};

// Part 7.102 steps 5 to 9: the trimmed non-blank page texts joined by a blank
// line, split with the bare-punctuation separators, records credited to page 1.
std::vector<ChunkRecord> page_documents_joined(const std::vector<PageItem> &items, ChunkSizes sizes,
                                               const SplitterFactory &factory);

}  // namespace docmill::chunking
