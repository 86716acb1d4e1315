/*
 * Adds chunks found by plain substring matching when the keyword search has produced too few
 * candidates. For each keyword that is long enough it runs one statement, filters the rows in
 * code, and rates the remaining ones by how often the keyword occurs. New candidates gather in a
 * separate list and join the caller's list only after the last keyword, so an exception during the
 * search is logged and leaves the caller's list as it was.
 */
#include "plugins/rag/docmill/search/substring_fallback.hpp"

#include <chrono>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace {

namespace text = common::text;

// With this many candidates or more the fallback does not run.
constexpr size_t TRIGGER = 3;
// Counted in code points, not bytes, so three Hangul syllables are long enough.
constexpr size_t SHORTEST_KEYWORD = 3;
// Limits the rows that pass the filters, not the rows fetched; the statement fetches up to 100 to
// leave room for filtering.
constexpr size_t ROWS_PER_KEYWORD = 10;

// Absent and null both read as empty text. Another type throws, which ends the whole fallback
// through the catch in substring_fallback.
std::string meta_text(const Value &meta, const char *key) {
    auto it = meta.find(key);
    if (it == meta.end() || it->is_null()) return {};
    if (!it->is_string()) throw common::TypeError(std::string("metadata '") + key + "' is not text");
    return it->get<std::string>();
}

// A filter set to null or empty text counts as not given.
const Value *truthy_filter(const Value *filters, const char *key) {
    if (!filters) return nullptr;
    auto it = filters->find(key);
    return it != filters->end() && common::truthy(*it) ? &*it : nullptr;
}

std::string filter_text(const Value &v) {
    if (!v.is_string()) throw common::TypeError("'<' not supported between a date filter that is not text and str");
    return v.get<std::string>();
}

// Matches do not overlap: "aa" occurs once in "aaa". An empty needle counts one more than the
// number of characters, as Python's str.count does.
size_t count_occurrences(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return text::cp_len(hay) + 1;
    size_t n = 0;
    for (size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size())) ++n;
    return n;
}

}  // namespace

// Only the substring and owner conditions go to the database; the file and date filters are
// applied to the returned rows. The placeholders are positional, so condition texts and bound
// values must be added in the same order.
Statement fallback_statement(const std::string &keyword, const OwnerSet &owners) {
    SqlConditions all = substring_condition(keyword);
    all.append(owner_conditions(owners));
    Statement s;
    s.sql = "SELECT filename, chunk_text, metadata, user_id, source\nFROM document_embeddings\n" + all.where_clause() +
            "\nLIMIT 100";
    s.params = std::move(all.params);
    return s;
}

// The owner is checked first and even without a filter map; an empty owner list lets no row
// through unless every owner is allowed.
bool fallback_row_passes(const std::string &filename, const std::string &owner, const std::string &path,
                         const Value &meta, const SearchScope &scope, const HybridRequest &r) {
    if (!scope.owners.every_owner) {
        bool ok = false;
        for (const auto &o : scope.owners.owners) ok = ok || o == owner;
        if (!ok) return false;
    }
    const Value *f = r.filter_map();
    if (!f) return true;
    if (scope.filename_in_filter && !scope.filename_in_filter->empty()) {
        // The column's name comes first, then the metadata's filename, then its source. The first
        // one that is not empty must equal a listed name exactly.
        std::string name = filename;
        if (name.empty()) name = meta_text(meta, "filename");
        if (name.empty()) name = meta_text(meta, "source");
        bool listed = false;
        for (const auto &n : *scope.filename_in_filter) listed = listed || n == name;
        if (!listed) return false;
    }
    if (const Value *src = truthy_filter(f, "source")) {
        if (!src->is_string()) throw common::TypeError("filter 'source' must be text");
        if (!source_filter_matches(src->get<std::string>(), path)) return false;
    }
    // Dates are compared as text, which gives calendar order as long as both sides are written
    // YYYY-MM-DD. A row without a date passes the two range filters but fails an exact
    // modification_date.
    std::string date = meta_text(meta, "modification_date");
    if (const Value *md = truthy_filter(f, "modification_date"))
        if (date != filter_text(*md)) return false;
    if (const Value *from = truthy_filter(f, "date_from"))
        if (!date.empty() && date < filter_text(*from)) return false;
    if (const Value *to = truthy_filter(f, "date_to"))
        if (!date.empty() && date > filter_text(*to)) return false;
    return true;
}

void substring_fallback(const DbAccess &db, const SearchScope &scope, const HybridRequest &r, const QueryKeywords &kw,
                        std::vector<KeywordCandidate> &candidates) {
    if (candidates.size() >= TRIGGER || kw.keywords.empty()) return;
    const Logger &log = logger();
    log.info("🔍 키워드 검색 결과가 적음. 데이터베이스 LIKE 쿼리로 부분 문자열 매칭 시도");
    try {
        std::vector<KeywordCandidate> added;
        auto clock_start = std::chrono::steady_clock::now();
        // Keywords too short to be searched still count in the divisor.
        const double divisor = static_cast<double>(std::max<size_t>(kw.keywords.size(), 1));
        for (const std::string &keyword : kw.keywords) {
            if (text::cp_len(keyword) < SHORTEST_KEYWORD) continue;
            Statement st = fallback_statement(keyword, scope.owners);
            common::pg::Result rows;
            db.read([&](common::pg::Connection &conn) { rows = read_through_bigram_index(conn, st); });
            std::vector<size_t> kept;
            // Stops at the tenth passing row. Row indexes are kept instead of copies, so the chunk
            // text can be moved out of the result afterwards.
            for (size_t i = 0; i < rows.rows.size() && kept.size() < ROWS_PER_KEYWORD; ++i) {
                Value meta = rows.value(i, 2);
                if (meta.is_null() || !common::truthy(meta)) meta = Value::object();
                if (!meta.is_object()) throw common::TypeError("stored metadata is not a map");
                Value file = rows.value(i, 0), owner = rows.value(i, 3), path = rows.value(i, 4);
                if (fallback_row_passes(file.is_string() ? file.get<std::string>() : "",
                                        owner.is_string() ? owner.get<std::string>() : "",
                                        path.is_string() ? path.get<std::string>() : "", meta, scope, r))
                    kept.push_back(i);
            }
            log.info("데이터베이스 LIKE 쿼리 (키워드: '" + keyword + "'): " + std::to_string(kept.size()) +
                     "개 결과 (GIN index 사용)");
            const std::string needle = text::lower(keyword);
            for (size_t i : kept) {
                // Taken from the row as it is, as the pre-search does: a chunk can be megabytes.
                common::pg::Cell &cell = rows.rows[i][1];
                std::string chunk = cell ? std::move(*cell) : std::string();
                Value meta = rows.value(i, 2);
                if (meta.is_null() || !common::truthy(meta)) meta = Value::object();
                // With 4 keywords, 2 occurrences give a ratio of 0.5 and a stored value of 0.5,
                // while 4 or more give 0. More matches therefore mean a smaller value.
                double count = static_cast<double>(count_occurrences(text::lower(chunk), needle));
                double ratio = std::min(count / divisor, 1.0);
                // The text has to be compared before it is moved into the new candidate.
                bool duplicate = false;
                for (const auto &c : candidates) duplicate = duplicate || c.document == chunk;
                if (!duplicate) added.push_back({std::move(chunk), std::move(meta), 1.0 - ratio, nullptr});
            }
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
        log.info("LIKE 결과 Python 처리: " + text::format_fixed(secs, 3) + "s (" + std::to_string(added.size()) +
                 "개)");
        // Moving the elements out does not shrink the list, so the count logged next is still the
        // number added.
        for (auto &c : added) candidates.push_back(std::move(c));
        log.info("데이터베이스 LIKE 쿼리로 " + std::to_string(added.size()) + "개 추가 후보 발견. 총 " +
                 std::to_string(candidates.size()) + "개");
    } catch (const std::exception &e) {
        log.error(std::string("데이터베이스 LIKE 쿼리 실패: ") + e.what());
    }
}

}  // namespace docmill::search
