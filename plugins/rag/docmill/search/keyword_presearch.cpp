#include "plugins/rag/docmill/search/keyword_presearch.hpp"

#include <set>
#include <unordered_set>

#include "common/text.hpp"
#include "plugins/rag/docmill/search/tokenizer.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace {

namespace text = common::text;

constexpr double MATCH_RATIO_MIN = 0.1;

// The rows whose bigrams hold those of any needle, as the GIN index over
// text_bigrams(chunk_text) answers it. A row that holds a needle holds its
// bigrams, so this admits every row a substring test could accept. It stands
// apart from the row's other conditions so that text_bigrams() is never
// computed for a stored row: the planner takes it for cheap, but on a long
// chunk (a whole CSV file is stored as one) a single call takes seconds.
std::string bigram_rows(const std::vector<std::string> &needles, std::vector<common::pg::Param> &params) {
    std::vector<std::string> tests;
    for (const auto &n : needles) {
        tests.push_back("text_bigrams(chunk_text) @> text_bigrams(%s)");
        params.push_back(common::pg::Text(n));
    }
    return "ctid = ANY (ARRAY(SELECT ctid FROM document_embeddings WHERE " + text::join(tests, " OR ") + "))";
}

// Whether the lower-cased chunk matches any of `patterns` (LIKE patterns,
// lower-cased on the server as ILIKE does), with the chunk's start tried
// before the whole. A whole CSV file is stored as one chunk of megabytes, and
// lower-casing all of it is most of such a statement's time, while a needle
// that occurs at all mostly occurs early. left() reads only the start of a
// compressed value and octet_length() none of it. The server lower-cases
// character by character, so a match in the start is one in the whole: the
// result is the same.
std::string lowered_chunk_matches(const std::vector<std::string> &patterns, std::vector<common::pg::Param> &params) {
    constexpr const char *START_CHARS = "65536";
    const std::vector<std::string> lowered(patterns.size(), "lower(%s)");
    const std::string any = " LIKE ANY (ARRAY[" + text::join(lowered, ", ") + "])";
    for (int pass = 0; pass < 2; ++pass)
        for (const auto &p : patterns) params.push_back(common::pg::Text(p));
    return std::string("(lower(left(chunk_text, ") + START_CHARS + "))" + any + " OR (octet_length(chunk_text) > " +
           START_CHARS + " AND lower(chunk_text)" + any + "))";
}

}  // namespace

SqlConditions substring_condition(const std::string &needle) {
    SqlConditions c;
    // lower(chunk) LIKE lower(pattern) is how ILIKE itself compares.
    const std::string matches = lowered_chunk_matches({common::pg::like_contains_pattern(needle)}, c.params);
    c.sql.push_back("(" + matches + " AND " + bigram_rows({needle}, c.params) + ")");
    return c;
}

SqlConditions keyword_condition(const QueryKeywords &kw) {
    std::vector<std::string> needles;
    std::set<std::string> seen;
    auto add = [&](std::string n) {
        if (seen.insert(n).second) needles.push_back(std::move(n));
    };
    for (const std::string &k : kw.keywords) {
        if (kw.is_phrase_search) {
            if (k.empty()) return {};  // every chunk contains the empty phrase
            add(k);
            continue;
        }
        size_t n = text::cp_len(k);
        if (n <= 3) {
            add(k);
        } else {
            for (size_t i = 0; i + 3 <= n; ++i) add(text::cp_slice(k, i, i + 3));
        }
    }
    SqlConditions out;
    if (needles.empty()) return out;
    // One lower() of the chunk serves every needle (ILIKE would lower it once
    // per needle); lower(a) LIKE lower(p) is how ILIKE itself compares.
    std::vector<std::string> patterns;
    for (const auto &n : needles) patterns.push_back(common::pg::like_contains_pattern(n));
    const std::string matches = lowered_chunk_matches(patterns, out.params);
    out.sql.push_back("(" + matches + " AND " + bigram_rows(needles, out.params) + ")");
    return out;
}

common::pg::Result read_through_bigram_index(common::pg::Connection &conn, const Statement &st) {
    // The bigram rows must come from the GIN index, which answers the
    // containment without computing text_bigrams() for any stored row; a table
    // scan would compute it for all. So the statement runs with table scans
    // off, in a transaction of its own that ends with it. (Pooled connections
    // are lent idle; any other runs the statement as it is.) It runs without
    // parallel workers too: an English keyword's bigrams are in most rows, and
    // handing tens of thousands of row addresses between processes costs
    // several times the scan that finds them.
    const bool own_transaction = !conn.autocommit() && conn.transaction_status() == common::pg::TxStatus::IDLE;
    if (!own_transaction) return conn.execute(st.sql, st.params);
    common::pg::Result rows;
    try {
        // One round trip: the setting and the statement in one pipeline.
        rows = std::move(conn.execute_pipeline({{"SET LOCAL enable_seqscan = off", {}},
                                                {"SET LOCAL max_parallel_workers_per_gather = 0", {}},
                                                {st.sql, st.params}})
                             .back());
    } catch (...) {
        try {
            conn.rollback();
        } catch (const std::exception &) {
            // The statement's own error is the one to report.
        }
        throw;
    }
    conn.rollback();
    return rows;
}

Statement presearch_statement(const SqlConditions &filters, const QueryKeywords &keywords) {
    SqlConditions all = filters;
    all.append(keyword_condition(keywords));
    Statement s;
    s.sql = "SELECT doc_id, chunk_text, metadata\nFROM document_embeddings\n" + all.where_clause() + "\nLIMIT 100";
    s.params = std::move(all.params);
    return s;
}

std::optional<KeywordCandidate> process_keyword_match(std::string chunk, const Value &meta, const QueryKeywords &kw,
                                                      const std::optional<std::vector<std::string>> &filename_filter) {
    if (filename_filter && !filename_filter->empty()) {
        std::string name = stored_file_name(meta);
        bool listed = false;
        for (const auto &n : *filename_filter) listed = listed || n == name;
        if (!listed) return std::nullopt;
    }
    double ratio = 0.0;
    std::shared_ptr<const Tokens> tokens;
    if (kw.is_phrase_search) {
        if (text::contains(chunk, kw.keywords.at(0))) ratio = 1.0;
    } else if (!kw.keywords.empty()) {
        tokens = std::make_shared<const Tokens>(tokenize_views(chunk));
        // The keywords a token equals, found in one pass over the tokens: a
        // long chunk has far more distinct tokens than a query has keywords.
        const std::unordered_set<std::string_view> wanted(kw.keywords.begin(), kw.keywords.end());
        std::unordered_set<std::string_view> exact;
        for (std::string_view c : *tokens)
            if (wanted.count(c)) exact.insert(c);
        size_t matched = 0;
        for (const std::string &q : kw.keywords) {
            if (exact.count(q)) {
                ++matched;
                continue;
            }
            if (text::cp_len(q) <= 2) continue;
            for (std::string_view c : *tokens) {
                if (text::cp_len(c) > 2 && (text::contains(c, q) || text::contains(q, c))) {
                    ++matched;
                    break;
                }
            }
        }
        ratio = static_cast<double>(matched) / static_cast<double>(kw.keywords.size());
    }
    if (ratio < MATCH_RATIO_MIN) return std::nullopt;
    return KeywordCandidate{std::move(chunk), meta, 1.0 - ratio, std::move(tokens)};
}

std::vector<KeywordCandidate> keyword_presearch(const DbAccess &db, const SearchScope &scope, const HybridRequest &r,
                                                const QueryKeywords &kw, const PoolRunner *pool) {
    std::vector<KeywordCandidate> found;
    if (kw.keywords.empty()) return found;
    const Logger &log = logger();

    struct Item {
        std::string doc;
        Value meta;
    };
    std::vector<Item> items;
    bool fetched = false;
    try {
        Statement st = presearch_statement(filter_conditions(scope, r), kw);
        common::pg::Result rows;
        db.read([&](common::pg::Connection &conn) { rows = read_through_bigram_index(conn, st); });
        log.info("PostgreSQL 키워드 프리서치: " + std::to_string(rows.rows.size()) + "개 문서 가져옴");
        std::unordered_set<std::string> seen_ids;
        for (size_t i = 0; i < rows.rows.size(); ++i) {
            Value id = rows.value(i, 0);
            std::string key = id.is_string() ? id.get<std::string>() : common::py_str(id);
            if (!seen_ids.insert(key).second) continue;
            // The chunk's text is taken from the row as it is: a whole CSV file
            // can be one chunk of many megabytes.
            common::pg::Cell &chunk = rows.rows[i][1];
            items.push_back({chunk ? std::move(*chunk) : std::string(), rows.value(i, 2)});
        }
        fetched = true;
    } catch (const std::exception &e) {
        log.error(std::string("PostgreSQL 키워드 프리서치 실패: ") + e.what());
    }
    if (!fetched || items.empty()) return found;

    auto test = [&](size_t i) {
        return process_keyword_match(std::move(items[i].doc), items[i].meta, kw, scope.filename_in_filter);
    };
    if (pool) {
        log.info("ThreadPoolExecutor로 " + std::to_string(items.size()) + "개 문서의 키워드 매칭 병렬 처리");
        std::vector<std::optional<KeywordCandidate>> results(items.size());
        (*pool)(
            items.size(), [&](size_t i) { results[i] = test(i); },
            [&](size_t i) {
                if (results[i]) found.push_back(std::move(*results[i]));
            });
    } else {
        for (size_t i = 0; i < items.size(); ++i)
            if (auto c = test(i)) found.push_back(std::move(*c));
    }
    return found;
}

}  // namespace docmill::search
