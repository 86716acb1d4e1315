// The records that travel between the stages of the hybrid search, from the
// per-call settings to the merged candidates, and the small value helpers the
// stages share (Python's int()/float()/truth of a settings value).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace docmill::search {

using common::Value;

class Tokens;

// A chunk found by the keyword pre-search or the substring fallback.
struct KeywordCandidate {
    std::string document;
    Value metadata;  // as stored
    double distance = 1.0;
    std::shared_ptr<const Tokens> tokens;  // tokenize_views(document), when the test made them
};

// A stored expected question of a vector hit that resembles the query.
struct QuestionMatch {
    std::string document;
    Value metadata;
    double similarity = 0.0;
    std::string matched_question;
    double distance = 1.0;
};

// One entry of the merge: chunk text, distance, tagged copy of its metadata.
struct MergedCandidate {
    std::string document;
    double distance = 1.0;
    Value metadata;
    std::shared_ptr<const Tokens> tokens;  // as the keyword candidate carried them
};

// What the caller handed to `search`, already converted.
struct HybridRequest {
    std::string query;
    std::optional<std::string> user_id;
    std::optional<Value> temp_settings;  // a map
    std::string rag_search_scope = "personal";
    std::optional<Value> optimization_settings;
    std::optional<Value> filters;  // a map
    bool has_thread_pool = false;

    // Present and not empty.
    bool user_given() const { return user_id && !user_id->empty(); }
    // The non-empty filter map, or null.
    const Value *filter_map() const {
        return filters && filters->is_object() && !filters->empty() ? &*filters : nullptr;
    }
};

// int(value) as Python gives it for a settings value (7, "7", 7.9, True).
// Throws common::ValueError / common::TypeError as Python would.
int64_t py_int(const Value &v);
// float(value) likewise.
double py_float(const Value &v);
// The value under `key`, or `fallback` when the map has no such key.
const Value &value_or(const Value &map, const char *key, const Value &fallback);

}  // namespace docmill::search
