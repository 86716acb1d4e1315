// Where split_text hands over to the page, page-heading and semantic strategies.
// The module installs the real strategies once, at load; a step left empty (as
// in services built before that, or by tests) takes its fall-back path:
// - page documents: the joined-text fallback of the page pass;
// - page markers: "no page heading", so the call goes on as "default";
// - the two semantic attempts: nothing obtained, so the default path runs.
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
    // The standard splitter of spaced punctuation up to a chunk size of 200, bare above.
    virtual std::unique_ptr<TextSplitter> standard(int64_t chunk_size, int64_t chunk_overlap) const;
};

// records for a non-empty list of page items (the strategy as split_text settled it).
using PageDocumentChunker =
    std::function<std::vector<ChunkRecord>(const std::vector<PageItem> &, const std::string &strategy, ChunkSizes)>;
// records, or nullopt when the text holds no page heading.
using PageMarkerChunker = std::function<std::optional<std::vector<ChunkRecord>>(const std::string &text, ChunkSizes)>;
// The semantic attempts: records (possibly empty for the chunking service), or nullopt to hand over.
using SemanticAttempt = std::function<std::optional<std::vector<ChunkRecord>>(const std::string &text, ChunkSizes)>;

struct Handovers {
    PageDocumentChunker page_documents;  // empty: joined-text fallback
    PageMarkerChunker page_markers;      // empty: no page heading
    SemanticAttempt semantic_first;      // empty: nothing obtained
    SemanticAttempt semantic_second;     // empty: nothing obtained
};

// The hand-overs that services built from here on start with. Called once at
// module load, before any split_text call can run; not for use while calls run.
void install_default_handovers(Handovers handovers);
const Handovers &default_handovers();

// Page-pass fallback: the trimmed non-blank page texts joined by a blank
// line, split with the bare-punctuation separators, records credited to page 1.
std::vector<ChunkRecord> page_documents_joined(const std::vector<PageItem> &items, ChunkSizes sizes,
                                               const SplitterFactory &factory);

}  // namespace docmill::chunking
