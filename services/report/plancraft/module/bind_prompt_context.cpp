// The report generator's prompt contexts (get_rag_results_for_ollama,
// get_web_search_results_for_ollama): coroutines that await the chosen search
// on the caller's loop from a thread of their own.
#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/context/prompt_context.hpp"
#include "services/report/plancraft/module/host_context.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

using Context = std::string (*)(context::PromptHost &, const std::string &, int64_t);

// One body serves both searches, with Build fixed at compile time as the function that makes the
// context text. Arguments are checked and copied during the call itself, before run_async takes
// over, so a wrong type raises at the call and not at the await.
template <Context Build>
py::object prompt_context(py::object self, py::object query, py::object max_results) {
    using namespace common::py_util;
    std::string text = require_str(query, "query");
    int64_t count = require_int(max_results, "max_results");
    // The first lambda does the work and the second turns its finished text into a Python str.
    // self is captured by value, which keeps the object alive after this function has returned;
    // text and count are plain C++ values that can be read without the GIL.
    return run_async(
        [self, text = std::move(text), count](const CallContext &ctx) {
            // The host is created inside the wrapper, so an exception from its constructor takes
            // the same route as one from Build.
            return unwrapping_interrupts([&] {
                PyPromptHost host(self, ctx);
                return Build(host, text, count);
            });
        },
        [](std::string &&out) { return surrogate_str(out); }, waiting_executor());
}

// Both methods default max_results to 3, so a call with just a query passes a count of 3 to Build.
void register_prompt_context(py::module_ &m) {
    add_method(m, "ZodOvizContentGenerator", "get_rag_results_for_ollama",
               py::cpp_function(&prompt_context<&context::rag_context>, py::name("get_rag_results_for_ollama"),
                                py::arg("self"), py::arg("query"), py::arg("max_results") = 3,
                                py::doc("Ollama 모델에 적합한 형태로 RAG 검색 결과를 가져오는 함수\n\n"
                                        "Args:\n    query: 검색 쿼리\n    max_results: 반환할 최대 결과 수\n\n"
                                        "Returns:\n    str: 요약된 RAG 검색 결과")));
    add_method(m, "ZodOvizContentGenerator", "get_web_search_results_for_ollama",
               py::cpp_function(&prompt_context<&context::web_context>, py::name("get_web_search_results_for_ollama"),
                                py::arg("self"), py::arg("query"), py::arg("max_results") = 3,
                                py::doc("Ollama 모델에 적합한 형태로 웹 검색 결과를 가져오는 함수\n\n"
                                        "Args:\n    query: 검색 쿼리\n    max_results: 반환할 최대 결과 수\n\n"
                                        "Returns:\n    str: 요약된 웹 검색 결과")));
}

}  // namespace

PLANCRAFT_BINDING(81, register_prompt_context);

}  // namespace plancraft::bind
