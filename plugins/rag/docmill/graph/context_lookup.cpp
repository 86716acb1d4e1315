/*
 * Finds the graph artifacts that bear on a query, scores them by where the query's words occur,
 * and returns them as context records. Both lookups take the settings, stop if the graph switch is
 * off, work out the user's output root and then read, view and score artifacts with the same
 * helpers. The document lookup goes through many job artifacts, filters them by file name and
 * ranks them; the corpus lookup reads one fixed file. Cancellation passes through both, while
 * other standard exceptions become a warning and an empty result.
 */
#include "plugins/rag/docmill/graph/context_lookup.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/graph/artifact_scan.hpp"
#include "plugins/rag/docmill/graph/graph_context.hpp"
#include "plugins/rag/docmill/graph/graph_text.hpp"
#include "plugins/rag/docmill/settings/artifact_paths.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill::graph {

namespace text = common::text;

namespace {

// Given once per node for each query term found, and once more when the whole query meets the
// node's label or id.
constexpr int64_t NODE_POINTS = 3;
// The same scheme for an edge's relation, source and target.
constexpr int64_t EDGE_POINTS = 2;
// Added once to an artifact, not per element.
constexpr int64_t SAME_FILE_POINTS = 5;

// The element must be a map, which ArtifactView::elements has already checked. An absent key gives
// an empty text.
std::string element_text(const Value &element, const char *key) {
    auto it = element.find(key);
    return it == element.end() ? std::string() : text_form(*it);
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Whether the normalised query and a field's normal form meet, either way round.
bool meets(const std::string &q, const std::string &field_normal) {
    return contains(q, field_normal) || contains(field_normal, q);
}

// Absent and empty settings both come out as no value, so an empty string is not taken for a path
// or a user.
std::optional<std::string> nonempty_text(const Value &settings, const char *key) {
    auto it = settings.find(key);
    if (it == settings.end() || !common::truthy(*it)) return std::nullopt;
    return text_form(*it);
}

std::string output_root(const Value &settings, const std::optional<std::string> &user_id) {
    if (!settings.is_object()) throw common::TypeError("settings must be a dict");
    // An empty user id counts as none given. The settings' own user id is handed over separately,
    // so the path function can tell the two apart.
    std::optional<std::string> arg = user_id && !user_id->empty() ? user_id : std::nullopt;
    return get_rerirova_output_root(nonempty_text(settings, "rag_docs_path"), arg, nonempty_text(settings, "user_id"));
}

// json.loads's refusal of an integer past the digit limit (ValueError, in
// Python's words), for the artifacts read here as it would read them.
void check_integer_digits(const Value &v, int64_t limit) {
    // A limit of zero or less turns the check off, as in Python.
    if (limit <= 0) return;
    if (v.is_structured()) {
        for (const Value &item : v) check_integer_digits(item, limit);
        return;
    }
    if (!common::is_big_integer(v)) return;
    const std::string digits = common::big_integer_digits(v);
    // The sign is not a digit: "-123" counts as three.
    const size_t count = digits.size() - (digits.starts_with('-') ? 1 : 0);
    if (count > static_cast<uint64_t>(limit))
        throw common::ValueError("Exceeds the limit (" + std::to_string(limit) +
                                 " digits) for integer string conversion: value has " + std::to_string(count) +
                                 " digits; use sys.set_int_max_str_digits() to increase the limit");
}

Value read_artifact(const std::string &bytes, const LookupSources &sources) {
    // Parsing keeps integers of any size, so the digit limit has to be applied afterwards, over
    // the whole tree.
    Value payload = parse_artifact(bytes);
    check_integer_digits(payload, sources.max_integer_digits);
    return payload;
}

}  // namespace

LookupSources default_lookup_sources() {
    // The settings are passed as a function, so each lookup fetches them when it runs. The file
    // calls are a pointer to the process-wide static table, which outlives the lookups.
    return {[] { return get_rag_settings(); }, &real_artifact_files()};
}

ScoreQuery score_query(const std::string &query) { return {query_terms(query), normalize_search_text(query)}; }

// Returns the points and the searchable text together. `first` and `second` open the text, as name
// and file type, but earn no points themselves.
TermScore score_elements(const ScoreQuery &q, std::string first, std::string second, const Value &nodes,
                         const Value &edges, const Value &hyperedges) {
    TermScore out;
    std::vector<std::string> fragments{std::move(first), std::move(second)};
    // An empty string is contained in every other, so without this guard an empty query would earn
    // points from every element.
    const bool has_q = !q.normalized.empty();
    for (const Value &node : nodes) {
        std::string label = element_text(node, "label");
        std::string id = text::lower(element_text(node, "id"));
        std::string label_lower = text::lower(label);
        // A term found in both label and id still counts once. Two terms that both occur in a
        // label give 6 points, and 9 if the whole query meets the node as well.
        for (const std::string &t : q.terms)
            if (contains(label_lower, t) || contains(id, t)) out.score += NODE_POINTS;
        if (has_q &&
            (meets(q.normalized, normalize_search_text(label)) || meets(q.normalized, normalize_search_text(id))))
            out.score += NODE_POINTS;
        fragments.push_back(std::move(label));
        // The id enters the text in lower case, the label as written.
        fragments.push_back(std::move(id));
    }
    for (const Value &edge : edges) {
        std::string parts[3] = {element_text(edge, "relation"), element_text(edge, "source"),
                                element_text(edge, "target")};
        std::string lowered[3] = {text::lower(parts[0]), text::lower(parts[1]), text::lower(parts[2])};
        for (const std::string &t : q.terms)
            if (contains(lowered[0], t) || contains(lowered[1], t) || contains(lowered[2], t)) out.score += EDGE_POINTS;
        if (has_q && (meets(q.normalized, normalize_search_text(parts[0])) ||
                      meets(q.normalized, normalize_search_text(parts[1])) ||
                      meets(q.normalized, normalize_search_text(parts[2]))))
            out.score += EDGE_POINTS;
        // Moved only after scoring, which still reads the original parts.
        for (auto &p : parts) fragments.push_back(std::move(p));
    }
    // Hyperedges add their labels to the text but no points.
    for (const Value &hyperedge : hyperedges) fragments.push_back(element_text(hyperedge, "label"));
    for (const std::string &f : fragments) {
        // Empty fragments are dropped, so "a.pdf", "" and "Node" join to "a.pdf Node" with a
        // single blank.
        if (f.empty()) continue;
        if (!out.combined_text.empty()) out.combined_text += ' ';
        out.combined_text += f;
    }
    return out;
}

std::vector<Value> load_rerirova_contexts(const std::string &query, const std::optional<std::string> &source_filename,
                                          const std::optional<std::string> &user_id, int64_t max_results,
                                          const LookupSources &sources) {
    try {
        Value settings = sources.settings();
        if (!graph_switch_on(settings)) return {};
        const ArtifactFiles &files = *sources.files;
        std::string root = output_root(settings, user_id);
        if (!files.exists(root)) return {};
        ScoreQuery q = score_query(query);
        const bool has_source = source_filename && !source_filename->empty();
        // With neither terms nor a document name there is nothing to choose artifacts by.
        if (q.terms.empty() && !has_source) return {};
        const std::string source_base = has_source ? std::string(base_name(*source_filename)) : std::string();

        std::vector<Value> collected;
        for (const ArtifactCandidate &candidate : candidate_artifacts(root, files)) {
            // Declared outside the try because the view and the element lists below refer into it.
            // The try covers reading and parsing only: a type error raised later by the view
            // leaves the loop and ends the whole lookup with the warning.
            std::optional<Value> payload;
            try {
                std::string bytes = files.read(candidate.path);
                // Most artifacts belong to other documents: their name alone, found without
                // building the document, is enough to pass them over.
                if (has_source && !source_base.empty()) {
                    std::optional<Value> name = scan_graph_filename(bytes);
                    if (name && name->is_string()) {
                        std::string_view base = base_name(name->get_ref<const std::string &>());
                        // Only a certain, different name skips the artifact here. A null name or
                        // no answer goes on to the full reading.
                        if (!base.empty() && base != source_base) continue;
                    }
                }
                payload = read_artifact(bytes, sources);
            } catch (const common::Error &) {
                continue;  // unreadable or undecodable: passed over
            }
            ArtifactView view(*payload);
            Value graph_filename = view.graph_filename();
            const bool named = common::truthy(graph_filename);
            const std::string filename_text = named ? text_form(graph_filename) : std::string();
            const std::string_view artifact_base = base_name(filename_text);
            // Repeats the name filter on the parsed document, for artifacts the scan could not
            // decide. An artifact that names no file is let through and judged by its score.
            if (has_source && !source_base.empty() && !artifact_base.empty() && source_base != artifact_base) continue;

            const Value &nodes = view.elements("nodes");
            const Value &edges = view.elements("edges");
            const Value &hyperedges = view.elements("hyperedges");
            std::string file_type;
            // The payload's own file type goes before the graph's.
            if (const Value *v = view.payload_member("file_type"); has_nonempty(v))
                file_type = text_form(*v);
            else if (const Value *g = view.graph_member("file_type"); has_nonempty(g))
                file_type = text_form(*g);
            TermScore ts = score_elements(q, named ? filename_text : std::string("rerirova"), std::move(file_type),
                                          nodes, edges, hyperedges);
            // An unnamed artifact gets no bonus even though it passed the filter.
            if (has_source && named && source_base == artifact_base) ts.score += SAME_FILE_POINTS;
            // The bonus comes before this test, so an artifact of the requested document stays
            // with 5 points even when no term occurs in it. Without terms the score is not a
            // condition.
            if (!q.terms.empty() && ts.score <= 0) continue;

            // Holds pointers into the payload and the view, which last for this round only, so the
            // record is built before the round ends.
            ScoredArtifact scored{candidate.path, candidate.job_folder,       &view, graph_filename, &nodes, &edges,
                                  ts.score,       std::move(ts.combined_text)};
            collected.push_back(document_context(scored, files));
        }
        // Highest score first; the stable sort keeps equal scores in the order the candidates were
        // listed.
        std::stable_sort(collected.begin(), collected.end(), [](const Value &a, const Value &b) {
            return a.value("score", int64_t{0}) > b.value("score", int64_t{0});
        });
        // Cut after sorting, so the best remain. Zero or a negative count means no limit.
        if (max_results > 0 && collected.size() > static_cast<size_t>(max_results))
            collected.resize(static_cast<size_t>(max_results));
        return collected;
    } catch (const common::CancelledError &) {
        // This handler must stand before the general one, which would otherwise turn a cancelled
        // search into an empty result.
        throw;
    } catch (const std::exception &e) {
        logger().warning(std::string("Rerirova 컨텍스트 로드 실패: ") + e.what());
        return {};
    }
}

std::vector<Value> load_rerirova_corpus_context(const std::string &query, const std::optional<std::string> &user_id,
                                                const LookupSources &sources) {
    try {
        Value settings = sources.settings();
        if (!graph_switch_on(settings)) return {};
        const ArtifactFiles &files = *sources.files;
        std::string path = output_root(settings, user_id) + "/corpus/latest/result.json";
        if (!files.exists(path)) return {};
        // Unlike in the document lookup, a failure here is not passed over: it reaches the handler
        // below, as there is no other file to try.
        Value payload = read_artifact(files.read(path), sources);
        ArtifactView view(payload);
        const Value &nodes = view.elements("nodes");
        const Value &edges = view.elements("edges");
        const Value &hyperedges = view.elements("hyperedges");
        ScoreQuery q = score_query(query);
        // Only the payload's own members are asked, without the chain of fallbacks the document
        // lookup uses.
        const Value *filename = view.payload_member("filename");
        const Value *file_type = view.payload_member("file_type");
        TermScore ts =
            score_elements(q, has_nonempty(filename) ? text_form(*filename) : "Corpus Graph",
                           has_nonempty(file_type) ? text_form(*file_type) : "corpus", nodes, edges, hyperedges);
        // A query that yields no terms still gets the corpus record, whatever its score.
        if (!q.terms.empty() && ts.score <= 0) return {};
        // The corpus belongs to no job and no single document, hence the empty folder and the null
        // file name.
        ScoredArtifact scored{path, {}, &view, nullptr, &nodes, &edges, ts.score, std::move(ts.combined_text)};
        std::vector<Value> out;
        out.push_back(corpus_context(scored, files));
        return out;
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        logger().warning(std::string("Rerirova 코퍼스 컨텍스트 로드 실패: ") + e.what());
        return {};
    }
}

}  // namespace docmill::graph
