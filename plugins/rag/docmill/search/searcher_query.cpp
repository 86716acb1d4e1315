/*
 * Fetches the chunks nearest to a query vector for one user and turns each row into a JSON hit
 * that can be scored and ranked. Rows go from fetch_nearest_chunks to build_hit, score_hit then
 * writes the scores into the hit's metadata, and hit_scores reads them back as plain numbers. That
 * metadata map is what the steps share, so a hit has to be built before it is scored.
 */
#include "plugins/rag/docmill/search/searcher_query.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::search {

namespace {

// The owner filter reads the user id inside the stored metadata, not the
// table's user_id column; rows without a text embedding never match.
constexpr const char *NEAREST_CHUNKS_SQL =
    "SELECT "
    "chunk_text, metadata, filename, metadata->>'page_number' as page_number, chunk_index, "
    "1 - (embedding <=> %s::vector) as similarity_score "
    "FROM document_embeddings "
    "WHERE (metadata->>'user_id') = %s "
    "AND embedding IS NOT NULL "
    "ORDER BY embedding <=> %s::vector "
    "LIMIT %s";

// The names are Python's because they end up in error texts worded like Python's. Signed and
// unsigned integers both fall to the default branch.
std::string type_name_of(const common::Value &v) {
    switch (v.type()) {
        case common::Value::value_t::array:
            return "list";
        case common::Value::value_t::string:
            return "str";
        case common::Value::value_t::boolean:
            return "bool";
        case common::Value::value_t::number_float:
            return "float";
        case common::Value::value_t::null:
            return "NoneType";
        case common::Value::value_t::object:
            return "dict";
        default:
            return "int";
    }
}

bool falsy(const common::Value &v) { return !common::truthy(v); }

// The column may hold a map or the JSON text of one. Text that does not parse, null and empty
// values give an empty map, so such a row still becomes a hit: [] is accepted that way, while [1]
// throws.
common::Value stored_metadata(const common::Value &column) {
    common::Value meta = column;
    if (meta.is_string()) {
        try {
            meta = common::loads(meta.get<std::string>());
        } catch (const std::exception &) {
            return common::Value::object();
        }
    }
    if (meta.is_null() || falsy(meta)) return common::Value::object();
    if (!meta.is_object()) throw common::TypeError("stored metadata must be a JSON object, not " + type_name_of(meta));
    return meta;
}

// An absent score gives no value, but one of the wrong type throws, so the two cases stay apart.
// Booleans count as 1 and 0, as they do in Python.
std::optional<double> score_entry(const common::Value &scores, const char *key) {
    auto it = scores.find(key);
    if (it == scores.end()) return std::nullopt;
    if (it->is_number() || it->is_boolean())
        return it->is_boolean() ? (it->get<bool>() ? 1.0 : 0.0) : it->get<double>();
    throw common::TypeError(std::string("'>=' not supported between instances of '") + type_name_of(*it) +
                            "' and 'float'");
}

}  // namespace

std::vector<NearestChunk> fetch_nearest_chunks(common::pg::Connection &conn, const std::string &vector_text,
                                               const common::pg::Param &user_id, const common::pg::Param &top_k) {
    // The vector is bound twice because the statement needs it for the score and again for the
    // order. A cosine distance of 0.25 comes back as a similarity of 0.75.
    common::pg::Result result = conn.execute(
        NEAREST_CHUNKS_SQL, {common::pg::Text(vector_text), user_id, common::pg::Text(vector_text), top_k});
    std::vector<NearestChunk> rows;
    rows.reserve(result.rows.size());
    for (size_t r = 0; r < result.rows.size(); ++r) {
        NearestChunk row;
        // The column numbers follow the statement's select list, so a change to that list must be
        // repeated here.
        row.chunk_text = result.value(r, 0);
        row.metadata = result.value(r, 1);
        row.filename = result.value(r, 2);
        row.page_number = result.value(r, 3);
        row.chunk_index = result.value(r, 4);
        // The conversion needs a number; the statement leaves out null embeddings, whose score
        // would be null.
        row.similarity = result.value(r, 5).get<double>();
        rows.push_back(std::move(row));
    }
    return rows;
}

common::Value build_hit(const NearestChunk &row, const common::Value &user_id) {
    common::Value page = row.page_number;
    // Null and empty text are kept as they are. Other text must parse as a whole number: "12"
    // becomes 12, "iv" throws.
    if (page.is_string() && !page.get<std::string>().empty()) page = common::text::parse_int(page.get<std::string>());

    common::Value meta = stored_metadata(row.metadata);
    // These writes come after the stored entries are loaded, so the row's own values win over
    // stored entries of the same name. The similarity serves as the final score until score_hit
    // replaces it.
    meta["source"] = row.filename;
    meta["page_number"] = page;
    meta["chunk_index"] = row.chunk_index;
    meta["user_id"] = user_id;
    meta["final_score"] = row.similarity;

    common::Value hit = common::Value::object();
    hit["content"] = row.chunk_text;
    hit["metadata"] = std::move(meta);
    hit["similarity_score"] = row.similarity;
    hit["relevance_score"] = row.similarity;
    return hit;
}

// The checks all come before the first write, which is what keeps a rejected hit unchanged.
// Missing content is scored as empty text and a missing similarity as 0, but missing metadata is
// an error because the scores would have nowhere to go. An empty return means success.
std::string score_hit(common::Value &hit, std::string_view query) {
    auto content_it = hit.find("content");
    std::string content;
    if (content_it != hit.end()) {
        if (!content_it->is_string()) return "'" + type_name_of(*content_it) + "' object has no attribute 'lower'";
        content = content_it->get<std::string>();
    }
    double similarity = 0;
    auto sim_it = hit.find("similarity_score");
    if (sim_it != hit.end()) {
        if (!sim_it->is_number()) return "can't multiply sequence by non-int of type 'float'";
        similarity = sim_it->get<double>();
    }
    auto meta_it = hit.find("metadata");
    if (meta_it == hit.end()) return "'metadata'";
    if (!meta_it->is_object()) return "'" + type_name_of(*meta_it) + "' object does not support item assignment";

    FourScores s = evaluate_4score(content, query, similarity);
    common::Value core = common::Value::object();
    core["keyword_precision"] = s.keyword_precision;
    core["semantic_relevance"] = s.semantic_relevance;
    core["content_quality"] = s.content_quality;
    core["recency_score"] = s.recency_score;
    (*meta_it)["core_scores"] = std::move(core);
    (*meta_it)["final_score"] = s.final_score;
    return {};
}

// Without core_scores the three scores stay unset, which select_hits counts as 0. A hit without
// metadata throws at the lookup.
HitScores hit_scores(const common::Value &hit) {
    HitScores h;
    const common::Value &meta = hit.at("metadata");
    auto core = meta.find("core_scores");
    if (core != meta.end()) {
        if (!core->is_object()) throw common::TypeError("'" + type_name_of(*core) + "' object has no attribute 'get'");
        h.keyword_precision = score_entry(*core, "keyword_precision");
        h.semantic_relevance = score_entry(*core, "semantic_relevance");
        h.content_quality = score_entry(*core, "content_quality");
    }
    auto fin = meta.find("final_score");
    // Unlike the scores above, a final score that is absent or not a number does not throw; it
    // stays 0.
    if (fin != meta.end() && fin->is_number()) h.final_score = fin->get<double>();
    return h;
}

}  // namespace docmill::search
