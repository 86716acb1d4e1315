// WebSearchService: the result cache's operations and the in-process search.
// The search awaits the host's plugin on the caller's loop from a thread of
// its own, where its cache reads and writes happen too: the loop never waits
// on the disk.
#include <memory>

#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/context/web_cache.hpp"
#include "services/report/plancraft/context/web_search.hpp"
#include "services/report/plancraft/module/host_context.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::call_python;
using common::py_util::require_str;

// The key depends on the query alone: neither the service object nor a result count enters it.
std::string web_cache_key(py::object self, py::object query) { return context::cache_key(require_str(query, "query")); }

// The record holds the hit's values themselves, whatever their kind: they
// reach the caller (and the cache file's writer) as the plugin gave them.
py::object validate_and_format_result(py::object self, py::object result) {
    // Anything but a dict is dropped without a log line. Dict subclasses pass.
    if (!PyDict_Check(result.ptr())) return py::none();
    try {
        py::dict record;
        record["type"] = "web";
        // The fallback stands in only for a missing key. A key that is present with the value None
        // keeps None.
        for (const auto &field : context::WEB_RECORD_FIELDS)
            record[field.key] = result.attr("get")(field.key, field.fallback);
        // A hit whose url is missing with a falsy fallback, None or "" is dropped quietly. This is
        // a normal outcome, unlike the logged failure below.
        if (!common::py_util::truthy(record["url"])) return py::none();
        return std::move(record);
    } catch (py::error_already_set &e) {
        // Errors that is_ordinary does not accept go on to the caller. The rest cost only this one
        // hit.
        if (!is_ordinary(e)) throw;
        self.attr("logger").attr("error")("검색 결과 검증 실패: " + common::py_util::str_of(e.value()));
        return py::none();
    }
}

// Reading and writing both take their path from here, so they meet at the same file for the same
// key. It reads a Python attribute and so needs the GIL; py::str lets cache_dir be a Path or a
// str.
std::string cache_path(py::object self, const std::string &key) {
    return context::cache_file(path_bytes(py::str(self.attr("cache_dir"))), key);
}

py::object get_from_cache(py::object self, py::object cache_key) {
    std::string key = require_str(cache_key, "cache_key");
    std::string path = cache_path(self, key);
    // A plain handle is enough because self lives until this function returns and the sink is used
    // only during the read. Copying a handle changes no reference count, so the sink can be copied
    // without the GIL.
    py::handle me = self;
    LogSink log = [me](LogLevel level, const std::string &line) {
        // The read runs unlocked, so each log line takes the GIL back before it touches the
        // logger.
        call_python([&] { me.attr("logger").attr(level_name(level))(line); });
    };
    // translated stands outside without_gil, so a native error reaches it only after the GIL is
    // held again.
    auto records =
        translated([&] { return common::py_util::without_gil([&] { return context::read_web_cache(path, log); }); });
    // None means there is nothing usable in the cache. A cached answer with no records is a
    // different case and gives an empty list.
    if (!records) return py::none();
    py::list out;
    for (const auto &r : *records) out.append(common::py_value::to_python(r));
    return out;
}

void web_save_to_cache(py::object self, py::object cache_key, py::object results) {
    std::string key = require_str(cache_key, "cache_key");
    // The results are handed to the Python writer as they are, with no native conversion. The path
    // goes back from file system bytes to a str for it.
    py::str path = path_str(cache_path(self, key));
    package().attr("BaseServiceClient").attr("safe_json_dump")(results, path, self.attr("logger"));
}

py::object search(py::object self, py::object query, py::object max_results) {
    using namespace common::py_util;
    // Both arguments are checked at the call, before any work is handed to the executor.
    std::string text = require_str(query, "query");
    int64_t count = require_int(max_results, "max_results");
    // It awaits the plugin: the waiting-work executor.
    return run_async(
        [self, text = std::move(text), count](const CallContext &ctx) {
            return unwrapping_interrupts([&] {
                // The host is made for each search, on the executor's thread, and is tied to this
                // call's context, through which it awaits the plugin.
                PyWebSearch host(self, ctx);
                return context::web_search(host, text, count);
            });
        },
        [](std::vector<context::HostRef> &&records) {
            // Runs on the finished records and puts the held Python objects themselves in the
            // list, not copies. No hits give an empty list.
            py::list out;
            for (const auto &r : records) out.append(held(r));
            return out;
        },
        waiting_executor());
}

void register_web_search(py::module_ &m) {
    const char *cls = "WebSearchService";
    add_method(m, cls, "_get_cache_key",
               py::cpp_function(&web_cache_key, py::name("_get_cache_key"), py::arg("self"), py::arg("query")));
    add_method(m, cls, "_validate_and_format_result",
               py::cpp_function(&validate_and_format_result, py::name("_validate_and_format_result"), py::arg("self"),
                                py::arg("result")));
    add_method(m, cls, "_get_from_cache",
               py::cpp_function(&get_from_cache, py::name("_get_from_cache"), py::arg("self"), py::arg("cache_key")));
    add_method(m, cls, "_save_to_cache",
               py::cpp_function(&web_save_to_cache, py::name("_save_to_cache"), py::arg("self"), py::arg("cache_key"),
                                py::arg("results")));
    // max_results may be left out and is then 5.
    add_method(
        m, cls, "search",
        py::cpp_function(&search, py::name("search"), py::arg("self"), py::arg("query"), py::arg("max_results") = 5));
}

}  // namespace

PLANCRAFT_BINDING(47, register_web_search);

}  // namespace plancraft::bind
