// _load_rerirova_contexts and _load_rerirova_corpus_context: the graph
// artifacts of a user scored against a search query and rendered as
// GraphContext records. Switched off, nothing to find or nothing scoring:
// an empty list, silently. Any other failure: one warning line and an empty
// list; nothing reaches the caller.
//
// Threads: no state and no lock; every call reads the settings and the files
// anew on the caller's thread and never touches Python.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "plugins/rag/docmill/graph/artifact_files.hpp"

namespace docmill::graph {

struct LookupSources {
    // A fresh settings record (get_rag_settings); may throw.
    std::function<Value()> settings;
    const ArtifactFiles *files = nullptr;
    // The interpreter's limit on an integer's decimal digits
    // (sys.get_int_max_str_digits(); 0 for none). json.loads refuses a longer
    // integer, so an artifact holding one is unreadable.
    int64_t max_integer_digits = 4300;
};

// get_rag_settings and the real file system.
LookupSources default_lookup_sources();

// The query as the scoring meets it.
struct ScoreQuery {
    std::vector<std::string> terms;  // distinct
    std::string normalized;
};
ScoreQuery score_query(const std::string &query);

// One artifact's searchable text and term score (no same-file bonus).
struct TermScore {
    int64_t score = 0;
    std::string combined_text;
};
// `first` and `second` are the first two fragments (file name, file type).
TermScore score_elements(const ScoreQuery &query, std::string first, std::string second, const Value &nodes,
                         const Value &edges, const Value &hyperedges);

// `max_results` <= 0 returns every record.
std::vector<Value> load_rerirova_contexts(const std::string &query, const std::optional<std::string> &source_filename,
                                          const std::optional<std::string> &user_id, int64_t max_results,
                                          const LookupSources &sources);
std::vector<Value> load_rerirova_corpus_context(const std::string &query, const std::optional<std::string> &user_id,
                                                const LookupSources &sources);

}  // namespace docmill::graph
