// Bindings of the lexical search side: the module functions tokenize,
// find_keyword_matches and longest_common_substring, the text scores on
// DocumentProcessor, and the stand-alone OptimizedDocumentSearcher.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/pg_value.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/module/bind_processor.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/host_search.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/office_converter.hpp"
#include "plugins/rag/docmill/search/keyword_match.hpp"
#include "plugins/rag/docmill/search/optimized_searcher.hpp"
#include "plugins/rag/docmill/search/relevance.hpp"
#include "plugins/rag/docmill/search/searcher_scoring.hpp"
#include "plugins/rag/docmill/search/text_scores.hpp"
#include "plugins/rag/docmill/search/tokenizer.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::bind {

namespace {

using common::py_util::call_python;
using common::py_util::read_str;
using common::py_util::run_async;
using common::py_util::truthy;
using common::py_util::type_name;
using common::py_util::utf8_of;
using common::py_util::without_gil;

// Copies the bytes into a new Python str, so the view needs no terminating zero and may end its
// life right after the call.
py::str str_of_view(std::string_view s) {
    return py::reinterpret_steal<py::str>(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Python's str() of an error value, for log lines.
std::string error_text(const py::error_already_set &e) { return common::py_util::str_of(e.value()); }

// Keywords of an iterable of str, kept as text with their Python objects.
struct KeywordList {
    // The three vectors run in parallel: index i is the same keyword in each, which is how a match
    // found on views is traced back to its Python object.
    std::vector<py::object> objects;
    std::vector<std::string> texts;
    // These point into `texts`. Moving the whole list keeps them valid, but a copy's views would
    // still point into the original, and changing `texts` afterwards would break them.
    std::vector<std::string_view> views;
};

// Duplicates and empty strings are kept, so an index in the list equals the position in the
// iterable. The first item that is not a str raises TypeError naming the argument.
KeywordList keyword_list(py::handle seq, const char *param) {
    KeywordList list;
    for (py::handle item : py::iter(seq)) {
        if (!PyUnicode_Check(item.ptr()))
            throw common::TypeError(std::string(param) + " must hold str keywords, not " + type_name(item));
        list.objects.push_back(py::reinterpret_borrow<py::object>(item));
        list.texts.push_back(utf8_of(item));
    }
    // The views are taken only once the loop is done: a growing `texts` relocates its strings, and
    // short strings store their characters inside the string object, so earlier views would
    // dangle.
    list.views.assign(list.texts.begin(), list.texts.end());
    return list;
}

// ---- module functions ------------------------------------------------------

py::list tokenize_py(py::object text, py::object user_id, py::object include_ngrams) {
    py::list out;
    // Falsiness is tested before the type, so None, an empty string and even 0 give an empty list,
    // while 5 raises TypeError.
    if (!truthy(text)) return out;
    if (!PyUnicode_Check(text.ptr()))
        throw common::TypeError("tokenize() argument 'text' must be str, not " + type_name(text));
    std::string s = utf8_of(text);
    bool ngrams = truthy(include_ngrams);
    // The tokens come out as views, so `s` and `tokens` both have to stay in scope until the loop
    // has copied each one into a Python str.
    search::Tokens tokens = without_gil([&] { return search::tokenize_views(s, ngrams); });
    for (std::string_view t : tokens) out.append(str_of_view(t));
    return out;
}

// Gives tuples of query keyword, content keyword and score. Matching works on the C++ copies of
// the texts and so can run without the GIL; the tuples then hold the caller's own str objects,
// picked by index.
py::list find_keyword_matches_py(py::object query_keywords, py::object content_keywords) {
    KeywordList q = keyword_list(query_keywords, "query_keywords");
    KeywordList c = keyword_list(content_keywords, "content_keywords");
    std::vector<search::KeywordMatch> matches =
        without_gil([&] { return search::find_keyword_matches(q.views, c.views); });
    py::list out;
    for (const auto &m : matches)
        out.append(py::make_tuple(q.objects[m.query_index], c.objects[m.content_index], m.score));
    return out;
}

// None and other falsy values, 0 included, read as an empty text; a truthy value that is not a str
// raises TypeError.
std::string optional_text(py::handle obj, const char *param) {
    if (obj.is_none() || !truthy(obj)) return {};
    if (!PyUnicode_Check(obj.ptr()))
        throw common::TypeError(std::string("argument '") + param + "' must be str, not " + type_name(obj));
    return utf8_of(obj);
}

// Both texts are copied out of Python first, so the search itself needs no GIL. An absent text
// takes part as an empty one.
py::str longest_common_substring_py(py::object s1, py::object s2) {
    std::string a = optional_text(s1, "s1"), b = optional_text(s2, "s2");
    std::string result = without_gil([&] { return search::longest_common_substring(a, b); });
    return str_of_view(result);
}

// ---- DocumentProcessor scores ----------------------------------------------

std::shared_ptr<const ProcessorSnapshot> snapshot_of(const DocumentProcessor &p, const char *attr) {
    // Without a snapshot this raises the AttributeError Python gives for an attribute never set;
    // `attr` only serves to name it. The returned pointer keeps the snapshot alive while the
    // caller reads from it.
    auto snap = p.snapshot();
    if (!snap) throw py::attribute_error(std::string("'DocumentProcessor' object has no attribute '") + attr + "'");
    return snap;
}

// A number as Python arithmetic would take it (bool counts as int).
std::optional<double> number_of(const common::Value &v) {
    // True counts as 1.0 and False as 0.0. Anything that is neither boolean nor number, numeric
    // text included, gives nullopt, and the caller decides whether that is an error.
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
}

double chunk_size_of(const DocumentProcessor &p) {
    auto snap = snapshot_of(p, "chunk_size");
    if (auto n = number_of(snap->chunk_size)) return *n;
    throw common::TypeError("chunk_size must be a number, not " + common::py_repr(snap->chunk_size));
}

// Shared by structure_score and content_score. A value that is not a str scores 0.0 instead of
// raising.
double text_score(py::handle text, double (*score)(std::string_view)) {
    if (!PyUnicode_Check(text.ptr())) return 0.0;
    std::string s = utf8_of(text);
    return without_gil([&] { return score(s); });
}

// The chunk size is read first, so a processor without a snapshot raises AttributeError even when
// `length` is of a wrong type too. A bool passes the check as an int, so True is a length of 1.
double length_score_py(const DocumentProcessor &self, py::object length) {
    double chunk_size = chunk_size_of(self);
    if (!PyLong_Check(length.ptr()) && !PyFloat_Check(length.ptr()))
        throw common::TypeError("'<=' not supported between instances of 'float' and '" + type_name(length) + "'");
    return search::length_score(length.cast<double>(), chunk_size);
}

// Cosine of the two texts' embeddings from the process-wide model; nullopt
// (after a debug line) when there is no model or any step fails. GIL held.
std::optional<double> embedding_similarity_py(py::handle self, const std::string &text1, const std::string &text2) {
    try {
        // The getter is looked up on the module at each call, so a replaced `get_embedding_model`
        // is honoured. A processor without `settings` fails inside the try and ends in the
        // fallback like other errors.
        py::object model = core_module().attr("get_embedding_model")(self.attr("settings"), module_logger());
        // A None model leaves at once; the debug lines below are written only when a step throws.
        if (model.is_none()) return std::nullopt;
        std::vector<double> a = common::py_util::read_double_vector(model.attr("embed_query")(str_of_view(text1)));
        std::vector<double> b = common::py_util::read_double_vector(model.attr("embed_query")(str_of_view(text2)));
        return search::embedding_similarity(a, b);
    } catch (py::error_already_set &e) {
        // An interrupt has to reach the caller; swallowing it here would turn a request to stop
        // into a mere fallback.
        if (common::py_util::is_interrupt(e)) throw;
        logger().debug("임베딩 기반 유사도 계산 실패, TF-IDF 폴백: " + error_text(e));
    } catch (const std::exception &e) {
        logger().debug(std::string("임베딩 기반 유사도 계산 실패, TF-IDF 폴백: ") + e.what());
    }
    return std::nullopt;
}

// Tries the embeddings first and compares word counts only when they gave nothing. The test is on
// presence, not value, so an embedding similarity of 0.0 is a result and does not trigger the
// fallback. Must be entered with the GIL held.
double text_similarity(py::handle self, const std::string &text1, const std::string &text2) {
    if (auto sim = embedding_similarity_py(self, text1, text2)) return *sim;
    return without_gil([&] { return search::word_count_similarity(text1, text2); });
}

// If either value is not a str the similarity is 0.0 and the model is not asked.
double calculate_text_similarity_py(py::object self, py::object text1, py::object text2) {
    if (!PyUnicode_Check(text1.ptr()) || !PyUnicode_Check(text2.ptr())) return 0.0;
    return text_similarity(self, utf8_of(text1), utf8_of(text2));
}

// The package-relative settings module of the platform: rag_config beside docmill's package.
py::object rag_config_module() {
    std::string core = py::str(core_module().attr("__name__"));  // plugins.rag.docmill._core
    // Each step cuts the last dotted part: `plugins.rag.docmill._core` gives the package
    // `plugins.rag.docmill`, then the parent `plugins.rag`, so the module imported is
    // `plugins.rag.rag_config`.
    std::string package = core.substr(0, core.rfind('.'));
    std::string parent = package.substr(0, package.rfind('.'));
    return common::py_util::import_cached("importlib").attr("import_module")(parent + ".rag_config");
}

// Matches the keywords, then scores the matches against the number of query keywords and the
// threshold from the platform's settings. Unlike find_keyword_matches, the matching here keeps the
// GIL.
double calculate_exact_match_score_py(py::object self, py::object query_keywords, py::object content_keywords) {
    py::list q_list = common::py_util::require_list(query_keywords, "query_keywords");
    py::list c_list = common::py_util::require_list(content_keywords, "content_keywords");
    KeywordList q = keyword_list(q_list, "query_keywords");
    KeywordList c = keyword_list(c_list, "content_keywords");
    std::vector<search::KeywordMatch> matches = search::find_keyword_matches(q.views, c.views);
    // Returning here also means that the settings module is not imported when there is nothing to
    // score.
    if (matches.empty() || q.views.empty()) return 0.0;
    // Imported on every call: the platform may swap its settings module at run time.
    py::object settings = rag_config_module().attr("get_rag_settings")();
    py::object threshold = settings.attr("get")("keyword_precision_threshold", 0.9);
    // Converts as Python's float() does, so a setting stored as the text "0.85" works as 0.85, and
    // text that is no number raises ValueError.
    double exact_threshold = py::float_(threshold).cast<double>();
    return search::exact_match_score(matches, q.views.size(), exact_threshold);
}

// Entries of the processor's weight map: numbers as they are; the exactness
// threshold also from text, as float() reads it.
search::WeightLookup weight_lookup(std::shared_ptr<const common::Value> weights) {
    // The lookup shares ownership of the map, so it keeps reading the same weights even if the
    // processor gets new ones during a scoring. A missing key gives nullopt and leaves the default
    // to the scorer; a map that is not an object is reported at the first lookup, not when the
    // lookup is made.
    return [weights](std::string_view key) -> std::optional<double> {
        if (!weights->is_object()) throw common::TypeError("weights must be a dict");
        auto it = weights->find(std::string(key));
        if (it == weights->end()) return std::nullopt;
        if (auto n = number_of(*it)) return n;
        // The text "0.85" is accepted under this key only; under another key the same text raises
        // the TypeError below.
        if (key == "keyword_precision_threshold" && it->is_string())
            return common::text::parse_float(it->get<std::string>());
        throw common::TypeError("weight '" + std::string(key) + "' must be a number, not " + common::py_repr(*it));
    };
}

// Gathers what the scorer needs into a context of callbacks and values while the GIL is held, then
// scores without it. Missing weights or a missing chunk size raise before the scoring starts.
double calculate_relevance_score_py(py::object self, py::object query, py::object document) {
    std::string q = read_str(query, "query");
    std::string d = read_str(document, "document");
    const DocumentProcessor &core = self.cast<const DocumentProcessor &>();
    auto weights = core.weights();
    if (!weights) throw py::attribute_error("'DocumentProcessor' object has no attribute 'weights'");
    search::RelevanceContext ctx;
    ctx.weight = weight_lookup(weights);
    ctx.chunk_size = chunk_size_of(core);
    // Scoring runs without the GIL; only the model call of the similarity takes it back.
    ctx.similarity = [&self](std::string_view a, std::string_view b) {
        std::optional<double> sim =
            call_python([&] { return embedding_similarity_py(self, std::string(a), std::string(b)); });
        // The word count fallback runs after call_python has returned, so it does not hold up
        // other Python threads.
        return sim ? *sim : search::word_count_similarity(a, b);
    };
    return without_gil([&] { return search::relevance_score(q, d, ctx); });
}

void register_processor_scores(py::module_ &m) {
    // Without the class there is nothing to extend, and the rest of the search bindings still
    // register.
    if (!py::hasattr(m, "DocumentProcessor")) return;
    auto cls = processor_class(m);
    cls.def("calculate_text_similarity", &calculate_text_similarity_py, py::arg("text1"), py::arg("text2"));
    cls.def("calculate_exact_match_score", &calculate_exact_match_score_py, py::arg("query_keywords"),
            py::arg("content_keywords"));
    cls.def("calculate_relevance_score", &calculate_relevance_score_py, py::arg("query"), py::arg("document"));
    // Recording has to follow the definitions above, since it is the class's present methods that
    // processor_method_is_own later compares against.
    record_own_processor_method(cls, "calculate_text_similarity");
    record_own_processor_method(cls, "calculate_relevance_score");
    // Registered by the processor's own binding, which runs before this one.
    record_own_processor_method(cls, "_create_embedding");
    record_own_processor_method(cls, "_create_enhanced_embedding");
    cls.def(
        "structure_score", [](py::object, py::object text) { return text_score(text, &search::structure_score); },
        py::arg("text"));
    cls.def(
        "content_score", [](py::object, py::object text) { return text_score(text, &search::content_score); },
        py::arg("text"));
    cls.def("length_score", &length_score_py, py::arg("length"));
}

// ---- OptimizedDocumentSearcher ----------------------------------------------

using search::SearcherConnection;

// The Python object: the attributes the host reads and replaces, and the C++
// searcher that owns the connection.
struct OptimizedDocumentSearcher {
    py::object temp_settings;
    py::object user_id;
    py::object embedding_model = py::none();
    std::unique_ptr<search::OptimizedSearcher> core = std::make_unique<search::OptimizedSearcher>();

    ~OptimizedDocumentSearcher() {
        // Dropping the searcher closes its connection: a server round trip.
        auto c = std::move(core);
        // The connection closes without the GIL, so other Python threads can go on meanwhile. The
        // Python fields are released after this body ends, when the GIL is held again, as their
        // reference counts require.
        without_gil([&] { c.reset(); });
    }
};
using Searcher = OptimizedDocumentSearcher;

// The work of one awaitable: runs on a worker thread through the async bridge.
// The host adapter holds the Python object, so the searcher outlives the work.
template <class Fn>
auto searcher_work(py::object self, py::object query, Fn fn) {
    auto host = std::make_shared<PySearcherHost>(self, std::move(query));
    // A bare pointer, valid because `host` in the same closure keeps the Python object, and with
    // it the searcher, alive.
    search::OptimizedSearcher *core = self.cast<Searcher &>().core.get();
    return [host, core, fn = std::move(fn)](const common::py_util::CallContext &) { return fn(*core, *host); };
}

// Turns `top_k` into the bound of a Python slice. Both None and a wrong type give nullopt, so the
// caller has to look at `error` to tell no limit from a bad one. The error is stored, not raised,
// and travels with the request.
std::optional<int64_t> slice_bound(py::handle top_k, std::string &error) {
    if (top_k.is_none()) return std::nullopt;
    if (!PyLong_Check(top_k.ptr())) {
        error = "slice indices must be integers or None or have an __index__ method";
        return std::nullopt;
    }
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(top_k.ptr(), &overflow);
    // Python ints have no upper size, so those beyond 64 bits are clamped, as Python's own slicing
    // does: 10**30 becomes INT64_MAX and -10**30 becomes INT64_MIN.
    if (overflow) return overflow > 0 ? INT64_MAX : INT64_MIN;
    return static_cast<int64_t>(n);
}

// Copies the arguments into C++ values while the GIL is held, so the search on the worker thread
// need not touch the Python originals. A query that is not a str raises nothing here: its type
// name is recorded and the text stays unset.
search::SearchRequest search_request(py::handle query, py::handle top_k) {
    search::SearchRequest r;
    r.query_kind = type_name(query);
    if (PyUnicode_Check(query.ptr())) r.query_text = common::py_util::utf8_of(query);
    // `top_k` is kept in two forms: as a database parameter and as a slice bound.
    r.limit = common::py_pg::to_param(top_k);
    r.limit_count = slice_bound(top_k, r.limit_error);
    return r;
}

py::object initialize_py(py::object self) {
    return run_async(searcher_work(
        self, py::none(), [](search::OptimizedSearcher &core, PySearcherHost &host) { core.initialize(host); }));
}

py::object aenter_py(py::object self) {
    // A handle, unlike a py::object, changes no reference count when the closure holding it is
    // copied or destroyed.
    py::handle me = self;  // kept alive by the work's host adapter
    return run_async(searcher_work(self, py::none(),
                                   [](search::OptimizedSearcher &core, PySearcherHost &host) {
                                       core.initialize(host);
                                       // The value only gives the converter below an argument;
                                       // what the await yields is the searcher itself, so in
                                       // `async with s as x`, x is s.
                                       return true;
                                   }),
                     [me](bool) { return py::reinterpret_borrow<py::object>(me); });
}

// Serves both the `cleanup` method and `__aexit__`.
py::object cleanup_py(py::object self) {
    return run_async(searcher_work(self, py::none(),
                                   [](search::OptimizedSearcher &core, PySearcherHost &host) { core.cleanup(host); }));
}

py::object search_documents_optimized_py(py::object self, py::object query, py::object top_k) {
    // Built before the awaitable exists, so an error in converting the arguments is raised by the
    // call itself and not by the await.
    search::SearchRequest request = search_request(query, top_k);
    return run_async(
        searcher_work(self, query,
                      [request = std::move(request)](search::OptimizedSearcher &core, PySearcherHost &host) {
                          return core.search(host, request);
                      }),
        [](std::vector<common::Value> &&hits) {
            // The hits stay plain C++ values until this converter turns them into Python objects.
            py::list out;
            for (const auto &hit : hits) out.append(common::py_value::to_python(hit));
            return out;
        });
}

// _evaluate_4score on a host-visible hit: changes it in place, or logs and
// hands it back unchanged.
py::object evaluate_4score_py(py::object self, py::object result, py::object query, py::object settings) {
    // The type checks throw inside the try, so a bad hit or query ends as a log line and not as an
    // exception for the caller.
    try {
        // A missing `content` is scored as empty text, and a missing `similarity_score` below as
        // 0; a value that is present but of the wrong type is an error.
        py::object content = result.attr("get")("content", "");
        if (!PyUnicode_Check(content.ptr()))
            throw py::attribute_error("'" + type_name(content) + "' object has no attribute 'lower'");
        if (!PyUnicode_Check(query.ptr()))
            throw py::attribute_error("'" + type_name(query) + "' object has no attribute 'lower'");
        py::object sim = result.attr("get")("similarity_score", 0);
        if (!PyLong_Check(sim.ptr()) && !PyFloat_Check(sim.ptr()))
            throw py::type_error("can't multiply sequence by non-int of type 'float'");
        // Fetched before the scoring, so a hit without `metadata` fails while nothing has been
        // written yet.
        py::object meta = result[py::str("metadata")];
        std::string c = utf8_of(content), q = utf8_of(query);
        double similarity = sim.cast<double>();
        search::FourScores s = without_gil([&] { return search::evaluate_4score(c, q, similarity); });
        py::dict core;
        core["keyword_precision"] = s.keyword_precision;
        core["semantic_relevance"] = s.semantic_relevance;
        core["content_quality"] = s.content_quality;
        core["recency_score"] = s.recency_score;
        // The writes come last, so a failure in any earlier step leaves the hit as it was.
        meta[py::str("core_scores")] = core;
        meta[py::str("final_score")] = s.final_score;
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
        logger().error("4-score 평가 실패: " + error_text(e));
    } catch (const std::exception &e) {
        logger().error(std::string("4-score 평가 실패: ") + e.what());
    }
    return result;
}

void register_searcher(py::module_ &m) {
    // The methods' documentation texts are exactly their descriptions.
    py::options options;
    // The setting lasts as long as the `options` object, that is, to the end of this function;
    // bindings made elsewhere keep their signatures.
    options.disable_function_signatures();
    // No constructor is bound, so Python can only receive connections, through `db_connection`.
    // The shared_ptr holder lets Python and the C++ searcher own the same one.
    py::class_<SearcherConnection, std::shared_ptr<SearcherConnection>> conn_cls(m, "_SearcherConnection");
    conn_cls.def_property_readonly("closed", &SearcherConnection::closed);
    // The guard releases the GIL for the whole of the close, so other Python threads keep running.
    conn_cls.def("close", &SearcherConnection::close, py::call_guard<py::gil_scoped_release>());

    py::class_<Searcher, std::shared_ptr<Searcher>> cls(m, "OptimizedDocumentSearcher", py::dynamic_attr(),
                                                        "독립적인 DB 연결을 사용하는 최적화된 문서 검색기");
    cls.def(py::init([](py::object temp_settings, py::object user_id) {
                // Runs at each construction, before the searcher exists, and without the GIL.
                common::py_util::without_gil(sweep_abandoned_office_folders);
                auto s = std::make_shared<Searcher>();
                s->temp_settings = std::move(temp_settings);
                s->user_id = std::move(user_id);
                return s;
            }),
            py::arg("temp_settings"), py::arg("user_id"), "독립적인 검색기 초기화");
    cls.def("__aenter__", &aenter_py, "async context manager 진입");
    // The exception arguments are ignored: the cleanup is the same whether the block ended
    // normally or by an error.
    cls.def(
        "__aexit__", [](py::object self, py::object, py::object, py::object) { return cleanup_py(std::move(self)); },
        py::arg("exc_type"), py::arg("exc_val"), py::arg("exc_tb"), "async context manager 종료");
    cls.def("initialize", &initialize_py, "독립적인 리소스 초기화");
    cls.def("search_documents_optimized", &search_documents_optimized_py, py::arg("query"), py::arg("top_k") = 5,
            "독립적인 검색 수행");
    cls.def("_evaluate_4score", &evaluate_4score_py, py::arg("result"), py::arg("query"), py::arg("settings"),
            "4-score 시스템 평가 (단순화된 버전)");
    cls.def("cleanup", &cleanup_py, "리소스 정리");

    cls.def_readwrite("temp_settings", &Searcher::temp_settings);
    cls.def_readwrite("user_id", &Searcher::user_id);
    cls.def_readwrite("embedding_model", &Searcher::embedding_model);
    // Read-only, unlike the three attributes above: the C++ searcher owns the connection, and
    // Python sees its current one, or None while there is none.
    cls.def_property_readonly("db_connection", [](const Searcher &s) -> py::object {
        auto conn = s.core->connection();
        if (!conn) return py::none();
        return py::cast(conn);
    });
}

void register_search(py::module_ &m) {
    m.def("longest_common_substring", &longest_common_substring_py, py::arg("s1"), py::arg("s2"));
    m.def("tokenize", &tokenize_py, py::arg("text"), py::arg("user_id") = py::none(),
          py::arg("include_ngrams") = false);
    m.def("find_keyword_matches", &find_keyword_matches_py, py::arg("query_keywords"), py::arg("content_keywords"));
    register_searcher(m);
    register_processor_scores(m);
}

}  // namespace

// The order must be above 100 so that DocumentProcessor is already registered; otherwise
// register_processor_scores would find no class and return without adding the scores.
DOCMILL_BINDING(110, register_search);

}  // namespace docmill::bind
