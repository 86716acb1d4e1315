// The stand-alone searcher's one statement (nearest chunks of one user by
// cosine distance) and the SearcherHit records built from its rows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/pg/connection.hpp"
#include "plugins/rag/docmill/search/searcher_scoring.hpp"

namespace docmill::search {

struct NearestChunk {
    common::Value chunk_text;  // text, or null
    common::Value metadata;    // as the column gave it: object, text, null ...
    common::Value filename;
    common::Value page_number;  // the metadata's page_number as text, or null
    common::Value chunk_index;
    double similarity = 0;
};

// Runs the statement with the vector text, the owner id and the row limit
// (null: no limit) bound in that order. Throws the client's errors.
std::vector<NearestChunk> fetch_nearest_chunks(common::pg::Connection &conn, const std::string &vector_text,
                                               const common::pg::Param &user_id, const common::pg::Param &top_k);

// The SearcherHit of one row before scoring: content, metadata (stored entries
// first, then source, page_number, chunk_index, user_id, final_score),
// similarity_score and relevance_score. Throws for metadata that is JSON but
// not an object and for a page number that int() refuses.
common::Value build_hit(const NearestChunk &row, const common::Value &user_id);

// Adds core_scores and replaces final_score in the hit's metadata. Returns the
// error text instead when the hit cannot be scored (its content is no text);
// the hit is then unchanged.
std::string score_hit(common::Value &hit, std::string_view query);

// What the threshold filter and the ranking read of a scored (or unscored) hit.
// Throws common::TypeError for stored scores that are not numbers.
HitScores hit_scores(const common::Value &hit);

}  // namespace docmill::search
