// The last shaping of a search's results: either the cut by final score and
// top_k, or, with large_context_chunking on, every stored chunk of each file
// the allocated results come from, with scores inherited from them; then the
// score range and quality summary lines.
#pragma once

#include <functional>

#include "plugins/rag/docmill/search/search_result.hpp"

namespace docmill::search {

inline constexpr double FINAL_SCORE_THRESHOLD = 0.15;

// The stored chunks of one file (its stored path) of one owner, as the store's get returns them
// ({"documents", "metadatas", ...}, paired by position). A failing read
// returns empty lists.
using FileChunksFetch = std::function<Value(const std::string &source, const std::string &owner)>;

// large_context_chunking ("no" when absent) lower-cased is "yes", "true" or
// "1". A value that is not text is read by its str() form.
bool large_context_mode(const Value &rag_settings);

// Normal mode: sorted by final score (stable), below 0.15 dropped, first top_k kept.
std::vector<SearchResult> cut_by_score(std::vector<SearchResult> allocated, int64_t top_k);

// Large-context mode: the chunks of every matched file, files in source order,
// chunks by chunk_index. A file is fetched by its stored path (the result's
// stored_path) for the owner of the result that matched it (its metadata
// user_id), never for another owner. Returns the
// allocated list unchanged when nothing could be expanded or the expansion
// failed (logged).
std::vector<SearchResult> expand_whole_files(const std::vector<SearchResult> &allocated, const FileChunksFetch &fetch);

// The score range over every passed result and the quality summary of the list returned.
void log_result_summary(const std::vector<SearchResult> &results, const std::vector<SearchResult> &processed);

// The mode chosen from the settings, then the summary.
std::vector<SearchResult> finish_results(std::vector<SearchResult> allocated, int64_t top_k,
                                         const std::vector<SearchResult> &processed, const Value &rag_settings,
                                         const FileChunksFetch &fetch);

}  // namespace docmill::search
