/*
 * Turns a request's search scope and filters into conditions, in two forms that have to agree.
 * resolve_scope runs first: it checks the filters and fills a SearchScope with the owners and a
 * where-condition map. owner_conditions and filter_conditions render that as SQL fragments with
 * positional parameters, while within_file_filters applies the file filters to metadata already in
 * memory. Source patterns and date bounds are not put into the scope, so filter_conditions reads
 * them from the request again and needs the same request that made the scope.
 */
#include "plugins/rag/docmill/search/search_scope.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::search {

namespace {

namespace text = common::text;
using common::pg::Param;

std::string shown(const Value &v) { return common::py_str(v); }

// For n = 3 this gives "%s,%s,%s". For 0 it gives an empty text, which would leave an invalid "IN
// ()", so callers need at least one value.
std::string placeholders(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i ? ",%s" : "%s";
    return s;
}

// A filter with an empty or otherwise falsy value counts as not set. The pointer refers into
// `filters` and must not outlive it.
const Value *set_filter(const Value *filters, const char *key) {
    if (!filters) return nullptr;
    auto it = filters->find(key);
    return it != filters->end() && common::truthy(*it) ? &*it : nullptr;
}

// Returns a reference into `v`, so no copy is made and `v` has to stay alive while it is used.
const std::string &text_filter(const Value &v, const char *key) {
    if (!v.is_string()) throw common::TypeError(std::string("filter '") + key + "' must be text");
    return v.get_ref<const std::string &>();
}

// Missing keys and values that are not text both give an empty string, which stored_path takes as
// a cue to try the next key.
std::string text_entry(const Value &metadata, const char *key) {
    if (!metadata.is_object()) return {};
    auto it = metadata.find(key);
    return it != metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One element of a LIKE pattern: any run, any one character, or this code point.
struct LikeToken {
    enum Kind { ANY_RUN, ANY_ONE, LITERAL } kind;
    // Set for LITERAL only.
    char32_t cp = 0;
};

// A backslash makes the next character literal, and one at the very end stands for itself. The
// pattern a\%b_ becomes the literals a, % and b followed by ANY_ONE.
std::vector<LikeToken> like_tokens(std::string_view pattern) {
    std::vector<LikeToken> out;
    for (size_t pos = 0; pos < pattern.size();) {
        // next_cp moves `pos` forward, which is why the loop header has no increment.
        char32_t cp = text::next_cp(pattern, pos);
        if (cp == U'%')
            out.push_back({LikeToken::ANY_RUN});
        else if (cp == U'_')
            out.push_back({LikeToken::ANY_ONE});
        else if (cp == U'\\' && pos < pattern.size())
            out.push_back({LikeToken::LITERAL, text::next_cp(pattern, pos)});
        else
            out.push_back({LikeToken::LITERAL, cp});
    }
    return out;
}

}  // namespace

// The cast is reached only for a text of the form YYYY-MM-DD whose day exists
// in its month (CASE keeps that order), so no stored value can fail the
// statement.
const char *const GUARDED_STORED_DATE =
    "(CASE WHEN (metadata->>'modification_date') ~ '^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])($|[^0-9])' "
    "AND substr(metadata->>'modification_date', 1, 4) <> '0000' "
    "THEN CASE WHEN substr(metadata->>'modification_date', 9, 2)::int <= extract(day from "
    "(make_date(substr(metadata->>'modification_date', 1, 4)::int, substr(metadata->>'modification_date', 6, "
    "2)::int, 1) + interval '1 month - 1 day')) "
    "THEN CAST(substr(metadata->>'modification_date', 1, 10) AS date) END END)";

Param param_of(const Value &v) {
    if (v.is_string()) return common::pg::Text(v.get<std::string>());
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) return v.get<double>();
    if (v.is_null()) return common::pg::Null{};
    // Lists and maps have no parameter type of their own here and are sent as their text form.
    return common::pg::Text(shown(v));
}

// `condition` must hold as many %s as there are `values`, since parameters are matched to
// placeholders by position alone.
void SqlConditions::add(std::string condition, std::vector<Param> values) {
    sql.push_back(std::move(condition));
    for (auto &v : values) params.push_back(std::move(v));
}

// Both lists are extended in the same order, which keeps each parameter lined up with its
// placeholder.
void SqlConditions::append(const SqlConditions &other) {
    sql.insert(sql.end(), other.sql.begin(), other.sql.end());
    params.insert(params.end(), other.params.begin(), other.params.end());
}

// With no conditions the clause is empty, because a bare WHERE would be a syntax error.
std::string SqlConditions::where_clause() const {
    if (sql.empty()) return {};
    return "WHERE " + text::join(sql, " AND ");
}

// Prefers full_path, made absolute, then source, then filename; the last two are returned as
// stored.
std::string stored_path(const Value &metadata) {
    std::string full = text_entry(metadata, "full_path");
    if (!full.empty()) return common::paths::abspath(full);
    std::string source = text_entry(metadata, "source");
    if (!source.empty()) return source;
    return text_entry(metadata, "filename");
}

// Looks at filename before source, the reverse of stored_path, and turns a value that is not text
// into text.
std::string stored_file_name(const Value &metadata) {
    if (!metadata.is_object()) return {};
    for (const char *key : {"filename", "source"}) {
        auto it = metadata.find(key);
        if (it != metadata.end() && common::truthy(*it)) return common::py_str(*it);
    }
    return {};
}

// The whole subject has to match, compared by code point, so an underscore covers one character
// even if it takes several bytes. Pattern %ab on "aab": the run first takes nothing, a matches, b
// fails on the second a; the run then takes one character, and a and b match to the end.
bool like_matches(std::string_view pattern, std::string_view subject) {
    const std::vector<LikeToken> tokens = like_tokens(pattern);
    std::vector<char32_t> cps;
    for (size_t pos = 0; pos < subject.size();) cps.push_back(text::next_cp(subject, pos));
    // Greedy scan that returns to the last run when a later element fails:
    // linear in practice, never exponential.
    size_t t = 0, c = 0;
    // The position of the latest run and the subject index where the text after it was last tried.
    std::optional<size_t> run_token, run_from;
    while (c < cps.size()) {
        if (t < tokens.size() && tokens[t].kind == LikeToken::ANY_RUN) {
            run_token = t++;
            run_from = c;
        } else if (t < tokens.size() && (tokens[t].kind == LikeToken::ANY_ONE || tokens[t].cp == cps[c])) {
            ++t;
            ++c;
        } else if (run_token) {
            // Retries just after the run, which now covers one more character.
            t = *run_token + 1;
            c = ++*run_from;
        } else {
            return false;
        }
    }
    while (t < tokens.size() && tokens[t].kind == LikeToken::ANY_RUN) ++t;
    // Any element left over other than a run still needs a character, so "a%" matches "a" but "a_"
    // does not.
    return t == tokens.size();
}

// The three cases follow the source branches of filter_conditions and must change together with
// them. "report" finds "/docs/report.pdf" as a substring, "/docs/report.pdf" must be equal, and
// "/docs/%.pdf" is a pattern despite its slashes. An underscore is a wildcard only when the filter
// also holds a percent sign.
bool source_filter_matches(std::string_view filter, std::string_view path) {
    if (text::contains(filter, "%")) return like_matches(filter, path);
    if (text::contains(filter, "/") || text::contains(filter, "\\")) return path == filter;
    return text::contains(path, filter);
}

// Checks only the file name list and the source; owner and dates are not looked at. Names must be
// equal to an entry, and an empty list sets no limit.
bool within_file_filters(const Value &metadata, const SearchScope &scope, const HybridRequest &r) {
    if (scope.filename_in_filter && !scope.filename_in_filter->empty()) {
        const std::vector<std::string> &names = *scope.filename_in_filter;
        if (std::find(names.begin(), names.end(), stored_file_name(metadata)) == names.end()) return false;
    }
    if (const Value *src = set_filter(r.filter_map(), "source"))
        if (!source_filter_matches(text_filter(*src, "source"), stored_path(metadata))) return false;
    return true;
}

SearchScope resolve_scope(const HybridRequest &r) {
    const Logger &log = logger();
    SearchScope s;
    const std::string &scope = r.rag_search_scope;
    const bool given = r.user_given();
    if (scope == "shared") {
        s.where_condition = Value{{"user_id", "shared"}};
        s.owners.owners = {"shared"};
    } else if (scope == "all") {
        std::vector<std::string> ids;
        // The user id "all" is not added as an owner. User u1 searches u1, shared and support;
        // with "all" or no user only the last two remain.
        if (given && *r.user_id != "all") ids.push_back(*r.user_id);
        ids.push_back("shared");
        ids.push_back("support");
        Value list = Value::array();
        for (const auto &id : ids) list.push_back(id);
        s.where_condition = Value{{"user_id", Value{{"$in", list}}}};
        s.owners.owners = ids;
        log.info("rag_search_scope='all': " + std::to_string(ids.size()) + "개 소유자 검색 - " + shown(list));
    } else if (scope == "project") {
        // No user condition is set, so every owner's rows qualify.
        s.owners.every_owner = true;
    } else {
        // A mistyped scope would otherwise look like a search that found nothing.
        if (scope != "personal")
            log.warning("⚠️ 알 수 없는 rag_search_scope '" + scope + "': 'personal' 범위로 검색합니다");
        if (given) {
            s.where_condition = Value{{"user_id", *r.user_id}};
            s.owners.owners = {*r.user_id};
        } else {
            // Neither a user condition nor an owner is set here, so callers have to check this
            // flag before they build a query from the scope.
            s.personal_without_user = true;
        }
    }

    // Null filters are accepted as none; other values that are not a map are refused before any
    // key is read.
    if (r.filters && !r.filters->is_null() && !r.filters->is_object())
        throw common::TypeError("filters must be a dict");
    if (const Value *f = r.filter_map()) {
        // The project scope and a personal search without a user arrive here without a map, and
        // the filters below need one to write to.
        if (!s.where_condition) s.where_condition = Value::object();
        Value &w = *s.where_condition;
        if (const Value *src = set_filter(f, "source")) {
            const std::string &v = text_filter(*src, "source");
            // A pattern is kept out of the map, whose source entry is a plain value;
            // filter_conditions takes the pattern from the request.
            if (!text::contains(v, "%")) {
                w["source"] = v;
                log.info("필터 - source (벡터DB): " + v);
            } else {
                log.info("필터 - source (PostgreSQL LIKE): " + v);
            }
        }
        if (const Value *md = set_filter(f, "modification_date")) {
            w["modification_date"] = *md;
            log.info("필터 - modification_date: " + shown(*md));
        }
        if (const Value *names = set_filter(f, "filename_in")) {
            // A single name is treated as a list of one.
            Value list = names->is_string() ? Value::array({*names}) : *names;
            if (!list.is_array()) throw common::TypeError("filter 'filename_in' must be text or a list");
            std::vector<std::string> out;
            for (const Value &e : list) {
                // Empty entries are dropped before and after stripping: [" a.pdf ", "", "  "]
                // leaves just "a.pdf".
                if (!common::truthy(e)) continue;
                std::string name(text::strip(shown(e)));
                if (!name.empty()) out.push_back(std::move(name));
            }
            // Without a usable name the key is left out, so filter_conditions does not build an
            // empty IN list.
            if (!out.empty()) {
                Value arr = Value::array();
                for (const auto &n : out) arr.push_back(n);
                w["filename_in"] = arr;
                log.info("필터 - filename_in: " + std::to_string(out.size()) + "개");
            }
            // Stored even when empty, which within_file_filters reads as no limit. The move comes
            // last because the names are still used above.
            s.filename_in_filter = std::move(out);
        }
        // The bounds are only logged here; filter_conditions applies them.
        const Value *from = set_filter(f, "date_from");
        const Value *to = set_filter(f, "date_to");
        if (from || to)
            log.info("필터 - date_from: " + (from ? shown(*from) : "None") +
                     ", date_to: " + (to ? shown(*to) : "None"));
    }

    log.info("[DocumentProcessor] 검색 조건 설정:");
    log.info("- user_id: " + (r.user_id ? *r.user_id : std::string("None")));
    log.info("- rag_search_scope: " + scope);
    log.info("- filters: " + (r.filters ? shown(*r.filters) : std::string("None")));
    log.info("- where_condition: " + (s.where_condition ? shown(*s.where_condition) : std::string("None")));
    return s;
}

// Needs at least one owner unless every_owner is set. One owner gives an equality, three give
// "user_id IN (%s,%s,%s)".
SqlConditions owner_conditions(const OwnerSet &owners) {
    SqlConditions c;
    if (owners.every_owner) return c;
    if (owners.owners.size() == 1) {
        c.add("user_id = %s", {common::pg::Text(owners.owners[0])});
    } else {
        std::vector<Param> ids;
        for (const auto &o : owners.owners) ids.emplace_back(common::pg::Text(o));
        std::string in = "user_id IN (" + placeholders(ids.size()) + ")";  // before `ids` is moved
        c.add(std::move(in), std::move(ids));
    }
    return c;
}

// Expects a scope from resolve_scope, which has already reduced filename_in to a list of non-empty
// names. Each call to add keeps a fragment and its values together, so the blocks can be reordered
// without breaking the parameter order.
SqlConditions filter_conditions(const SearchScope &scope, const HybridRequest &r) {
    SqlConditions c;
    const Value *w = scope.where_condition ? &*scope.where_condition : nullptr;
    if (w && w->contains("user_id")) {
        const Value &u = (*w)["user_id"];
        if (u.is_object() && u.contains("$in")) {
            std::vector<Param> ids;
            for (const Value &id : u["$in"]) ids.push_back(param_of(id));
            std::string in = "user_id IN (" + placeholders(ids.size()) + ")";  // before `ids` is moved
            c.add(std::move(in), std::move(ids));
        } else {
            c.add("user_id = %s", {param_of(u)});
        }
    }
    const Value *f = r.filter_map();
    // `f` may be null when the request has no filters; set_filter then returns null too.
    if (const Value *src = set_filter(f, "source")) {
        const std::string &v = text_filter(*src, "source");
        if (text::contains(v, "%"))
            c.add("source LIKE %s", {common::pg::Text(v)});
        else if (text::contains(v, "/") || text::contains(v, "\\"))
            c.add("source = %s", {common::pg::Text(v)});
        else
            c.add("source LIKE %s", {common::pg::Text(common::pg::like_contains_pattern(v))});
    }
    if (w && w->contains("filename_in")) {
        std::vector<Param> names;
        for (const Value &n : (*w)["filename_in"]) names.push_back(param_of(n));
        std::string in = "filename IN (" + placeholders(names.size()) + ")";  // before `names` is moved
        c.add(std::move(in), std::move(names));
    }
    // The expression is NULL for a missing or impossible stored date, and a comparison with NULL
    // is not true, so any date condition drops such rows. For "2024-02-30" the month ends on day
    // 29, 30 <= 29 fails and no cast happens. Both bounds are inclusive.
    const std::string date = GUARDED_STORED_DATE;
    if (w && w->contains("modification_date")) c.add(date + " = %s::date", {param_of((*w)["modification_date"])});
    if (const Value *from = set_filter(f, "date_from")) c.add(date + " >= %s::date", {param_of(*from)});
    if (const Value *to = set_filter(f, "date_to")) c.add(date + " <= %s::date", {param_of(*to)});
    return c;
}

}  // namespace docmill::search
