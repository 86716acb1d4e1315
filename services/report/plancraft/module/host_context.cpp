/*
 * Lets the search and prompt-context logic work on Python objects by looking up their attributes
 * and turning the answers into C++ values. The web search keeps its hits as opaque held objects
 * and hands them back to Python for validation and caching. The prompt contexts instead have their
 * hits read into plain structs, on the path from awaited through hit_of to entry_of. Coroutine
 * searches are awaited on the loop of ctx_, while the remaining calls are made directly under
 * call_python.
 */
#include "services/report/plancraft/module/host_context.hpp"

#include "common/py/edge.hpp"
#include "common/py/translator.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

using common::py_util::await_host;
using common::py_util::call_python;
using common::py_util::text_of;
using common::py_util::truthy;

// ---- a service client -----------------------------------------------------------

bool PyServiceClient::ensure_available() {
    return call_python([&] { return truthy(self_.attr("_ensure_available")()); });
}

std::string PyServiceClient::base_url() {
    return call_python([&] { return text_of(self_.attr("base_url")); });
}

void PyServiceClient::log(LogLevel level, const std::string &line) {
    call_python([&] { self_.attr("logger").attr(level_name(level))(line); });
}

void PyServiceClient::request_error(const std::string &operation, std::optional<long> status_code,
                                    const context::Value *error) {
    call_python([&] {
        // A missing status or error becomes None, so the Python method gets three arguments in
        // either case. The py::object wrappers give both branches of each conditional one common
        // type.
        py::object status = status_code ? py::object(py::int_(*status_code)) : py::object(py::none());
        py::object text = error ? common::py_value::to_python(*error) : py::object(py::none());
        self_.attr("_handle_request_error")(operation, status, text);
    });
}

// ---- the in-process web search --------------------------------------------------

void PyWebSearch::log(LogLevel level, const std::string &line) {
    call_python([&] { self_.attr("logger").attr(level_name(level))(surrogate_str(line)); });
}

std::string PyWebSearch::cache_key(const std::string &query) {
    return call_python([&] { return text_of(self_.attr("_get_cache_key")(surrogate_str(query))); });
}

namespace {

std::vector<context::HostRef> held_items(const py::handle &items) {
    // Each item gets a reference of its own, so the hits stay valid after the Python sequence they
    // came from is released. Order is kept.
    std::vector<context::HostRef> out;
    for (auto item : items) out.push_back(hold(py::reinterpret_borrow<py::object>(item)));
    return out;
}

}  // namespace

std::optional<std::vector<context::HostRef>> PyWebSearch::cached(const std::string &key) {
    return call_python([&]() -> std::optional<std::vector<context::HostRef>> {
        py::object found = self_.attr("_get_from_cache")(key);
        // The test is Python truthiness, so a cached empty list counts as a miss just as None
        // does.
        if (!truthy(found)) return std::nullopt;
        return held_items(found);
    });
}

std::optional<std::vector<context::HostRef>> PyWebSearch::plugin_search(const std::string &query, int64_t max_results) {
    std::optional<std::vector<context::HostRef>> out;
    await_host(
        ctx_,
        [&] {
            // The flag and the function are both read from the package when the search starts, so
            // replacing either one there takes effect on the next call.
            py::module_ pkg = package();
            const char *name = truthy(pkg.attr("IS_WINDOWS")) ? "parallel_search_windows" : "parallel_search_unix";
            return pkg.attr(name)(surrogate_str(query), max_results);
        },
        [&](py::handle value) {
            // None and an empty list leave out unset: the caller sees no result rather than a
            // result with zero hits.
            if (truthy(value)) out = held_items(value);
        });
    return out;
}

std::optional<context::HostRef> PyWebSearch::validated(const context::HostRef &hit) {
    return call_python([&]() -> std::optional<context::HostRef> {
        py::object record = self_.attr("_validate_and_format_result")(held(hit));
        // A falsy record means the Python side turned the hit down; nullopt lets the caller skip
        // it.
        if (!truthy(record)) return std::nullopt;
        return hold(record);
    });
}

void PyWebSearch::save(const std::string &key, const std::vector<context::HostRef> &records) {
    call_python([&] {
        py::list list;
        // The list is new but holds the same record objects, in the order of the vector.
        for (const auto &r : records) list.append(held(r));
        self_.attr("_save_to_cache")(key, list);
    });
}

void PyWebSearch::print_trace(const std::exception_ptr &error) {
    call_python([&] { plancraft::bind::print_trace(error); });
}

// ---- the report generator's prompt contexts ----------------------------------------

namespace {

// Reads one key of a mapping. The type name is recorded whatever the value is, but the text is
// filled only for a str, or for another type when shown is set. For example, the number 5 gives
// is_text false and text "5" with shown, and no text without it.
context::HitEntry entry_of(const py::handle &map, const char *key, bool shown) {
    context::HitEntry entry;
    py::str name(key);
    // Membership is tested instead of fetching with a default, so a key that holds None still
    // counts as present.
    if (!PySequence_Contains(map.ptr(), name.ptr())) return entry;
    py::object value = map[name];
    entry.present = true;
    entry.kind = common::py_util::type_name(value);
    entry.is_text = PyUnicode_Check(value.ptr());
    if (entry.is_text)
        entry.text = surrogate_text(value);
    else if (shown)
        entry.text = surrogate_text(py::str(value));
    return entry;
}

// Turns one search item into a Hit. An item that is not a dict keeps just its type name, with its
// entries left at their defaults; otherwise web selects which set of keys is read.
context::Hit hit_of(const py::handle &item, bool web) {
    context::Hit hit;
    hit.is_map = PyDict_Check(item.ptr());
    hit.kind = common::py_util::type_name(item);
    if (!hit.is_map) return hit;
    if (web) {
        // Title and url are converted to text even when they are not str, whereas snippet and
        // description give text only if they already are str.
        hit.title = entry_of(item, "title", true);
        hit.snippet = entry_of(item, "snippet", false);
        hit.description = entry_of(item, "description", false);
        hit.url = entry_of(item, "url", true);
        return hit;
    }
    hit.source = entry_of(item, "source", false);
    hit.content = entry_of(item, "content", false);
    // The metadata is a fallback for a missing source key alone. A source that holds None or an
    // empty string is present, so it keeps the metadata from being read.
    if (!hit.source.present) {
        py::object metadata = item.attr("get")("metadata");
        // get answers None when there is no metadata key, which fails this check like any other
        // value that is not a dict.
        if (PyDict_Check(metadata.ptr())) {
            hit.meta_source = entry_of(metadata, "source", false);
            hit.meta_filename = entry_of(metadata, "filename", false);
        }
    }
    return hit;
}

}  // namespace

void PyPromptHost::log(LogLevel level, const std::string &line) {
    call_python([&] { self_.attr("logger").attr(level_name(level))(surrogate_str(line)); });
}

bool PyPromptHost::external_rag_ready() {
    return call_python([&] {
        py::object client = self_.attr("external_rag_client");
        // The && stops at a falsy client, so is_available is not looked up on None.
        return truthy(client) && truthy(client.attr("is_available"));
    });
}

bool PyPromptHost::external_web_ready() {
    return call_python([&] {
        py::object client = self_.attr("external_web_client");
        return truthy(client) && truthy(client.attr("is_available"));
    });
}

// Awaits one search and reads its items into Hits. A falsy answer returns from the callback early
// and leaves out at its default, so an empty list and None look the same to the caller. web is
// passed on to hit_of and decides which keys are read.
context::Hits PyPromptHost::awaited(const std::function<py::object()> &make_awaitable, std::optional<int64_t> keep,
                                    bool web) {
    context::Hits out;
    await_host(ctx_, make_awaitable, [&](py::handle value) {
        if (!truthy(value)) return;
        py::object items = py::reinterpret_borrow<py::object>(value);
        if (keep) {
            // Builds Python's own slice(None, keep), so the cut follows items[:keep]: with keep 3,
            // five items become the first three, and two items stay two. The answer must support
            // slicing in this case, while without keep it need only be iterable.
            py::object cut = common::py_util::import_cached("builtins").attr("slice")(py::none(), *keep);
            // PyObject_GetItem returns a new reference, hence steal and not borrow. Null means a
            // Python error is set, which the next check turns into a C++ exception.
            items = py::reinterpret_steal<py::object>(PyObject_GetItem(value.ptr(), cut.ptr()));
            if (!items) throw py::error_already_set();
        }
        std::vector<context::Hit> hits;
        for (auto item : items) hits.push_back(hit_of(item, web));
        out = std::move(hits);
    });
    return out;
}

context::Hits PyPromptHost::rag_external(const std::string &query, int64_t max_results, int64_t keep) {
    return awaited(
        [&] {
            // max_results is what the client is asked for, while keep cuts the answer afterwards,
            // so the two limits work independently.
            return self_.attr("external_rag_client")
                .attr("search")(surrogate_str(query), py::arg("max_results") = max_results,
                                py::arg("user_id") = self_.attr("user_id"), py::arg("rag_search_scope") = "personal");
        },
        keep, false);
}

context::Hits PyPromptHost::rag_fallback(const std::string &query, int64_t keep) {
    return awaited(
        [&] {
            // Test, make and store with no suspension in between: calls
            // interleaved on one generator share one processor.
            py::object rag = self_.attr("rag");
            if (rag.is_none()) {
                rag = package().attr("DocumentProcessor")();
                self_.attr("rag") = rag;
            }
            // No result limit is passed to this search, so keep alone bounds the number of hits.
            return rag.attr("search")(surrogate_str(query), py::arg("user_id") = self_.attr("user_id"),
                                      py::arg("temp_settings") = py::none(), py::arg("rag_search_scope") = "personal");
        },
        keep, false);
}

context::Hits PyPromptHost::web_external(const std::string &query, int64_t max_results) {
    return awaited(
        [&] {
            // With no keep given, the answer is read whole, and max_results is the only limit
            // requested.
            return self_.attr("external_web_client")
                .attr("search")(surrogate_str(query), py::arg("max_results") = max_results);
        },
        std::nullopt, true);
}

context::Hits PyPromptHost::web_fallback(const std::string &query, int64_t max_results) {
    return awaited(
        [&] {
            // A new service is made on each call and replaces the one stored in web, unlike the
            // processor that rag_fallback stores once and reuses.
            py::object service = package().attr("WebSearchService")();
            self_.attr("web") = service;
            return service.attr("search")(surrogate_str(query), py::arg("max_results") = max_results);
        },
        std::nullopt, true);
}

}  // namespace plancraft::bind
