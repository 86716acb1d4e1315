// RAGServiceClient.search and WebSearchServiceClient.search: coroutines whose
// requests (and the guard's re-probe) run on a thread of their own, so the
// event loop keeps serving every other job while a service answers.
#include <memory>

#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/context/service_search.hpp"
#include "services/report/plancraft/module/host_context.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

py::list records(std::vector<context::Value> &&values) {
    py::list out;
    for (const auto &v : values) out.append(common::py_value::to_python(v));
    return out;
}

py::object rag_search(py::object self, py::object query, py::object max_results, py::object user_id,
                      py::object rag_search_scope) {
    using namespace common::py_util;
    context::RagRequest request;
    request.query = require_str(query, "query");
    request.max_results = require_int(max_results, "max_results");
    request.user_id = require_optional_str(user_id, "user_id");
    request.rag_search_scope = require_str(rag_search_scope, "rag_search_scope");
    // A request waits on the service: the waiting-work executor, so searches
    // never queue behind each other on the loop's few default threads.
    return run_async(
        [self, request = std::move(request)](const CallContext &) {
            return unwrapping_interrupts([&] {
                PyServiceClient client(self);
                return context::rag_search(client, request);
            });
        },
        &records, waiting_executor());
}

py::object web_search(py::object self, py::object query, py::object max_results) {
    using namespace common::py_util;
    std::string text = require_str(query, "query");
    int64_t count = require_int(max_results, "max_results");
    return run_async(
        [self, text = std::move(text), count](const CallContext &) {
            return unwrapping_interrupts([&] {
                PyServiceClient client(self);
                return context::web_service_search(client, text, count);
            });
        },
        &records, waiting_executor());
}

void register_client_search(py::module_ &m) {
    add_method(m, "RAGServiceClient", "search",
               py::cpp_function(&rag_search, py::name("search"), py::arg("self"), py::arg("query"),
                                py::arg("max_results") = 5, py::arg("user_id") = py::none(),
                                py::arg("rag_search_scope") = "personal", py::doc("문서 검색 수행")));
    add_method(m, "WebSearchServiceClient", "search",
               py::cpp_function(&web_search, py::name("search"), py::arg("self"), py::arg("query"),
                                py::arg("max_results") = 5, py::doc("웹 검색 수행")));
}

}  // namespace

PLANCRAFT_BINDING(46, register_client_search);

}  // namespace plancraft::bind
