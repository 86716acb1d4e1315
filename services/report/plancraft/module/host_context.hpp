// The search-context ports over Python: a service client, the in-process web
// search and the report generator as the prompt contexts see them.
//
// An adapter borrows its object (the bridged call that makes it keeps the
// object alive) and is used off the event loop without the GIL; every Python
// call takes the GIL for itself (call_python), so a host error crosses the
// logic as a carrier and an interrupt as common::Interrupt. Attributes are
// looked up at each call: hosts and tests replace clients and methods on the
// instance.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/context/prompt_context.hpp"
#include "services/report/plancraft/context/service_search.hpp"
#include "services/report/plancraft/context/web_search.hpp"

namespace plancraft::bind {

class PyServiceClient final : public context::ServiceClient {
  public:
    explicit PyServiceClient(py::handle self) : self_(self) {}
    bool ensure_available() override;
    std::string base_url() override;
    void log(LogLevel level, const std::string &line) override;
    void request_error(const std::string &operation, std::optional<long> status_code,
                       const context::Value *error) override;

  private:
    py::handle self_;
};

// A WebSearchService as its search sees it; the plugin is awaited on the
// call's loop.
class PyWebSearch final : public context::WebSearchHost {
  public:
    PyWebSearch(py::handle self, const common::py_util::CallContext &ctx) : self_(self), ctx_(ctx) {}
    void log(LogLevel level, const std::string &line) override;
    std::string cache_key(const std::string &query) override;
    std::optional<std::vector<context::HostRef>> cached(const std::string &key) override;
    std::optional<std::vector<context::HostRef>> plugin_search(const std::string &query, int64_t max_results) override;
    std::optional<context::HostRef> validated(const context::HostRef &hit) override;
    void save(const std::string &key, const std::vector<context::HostRef> &records) override;
    void print_trace(const std::exception_ptr &error) override;

  private:
    py::handle self_;
    const common::py_util::CallContext &ctx_;
};

// The report generator as the prompt contexts see it; searches are awaited on
// the call's loop.
class PyPromptHost final : public context::PromptHost {
  public:
    PyPromptHost(py::handle self, const common::py_util::CallContext &ctx) : self_(self), ctx_(ctx) {}
    void log(LogLevel level, const std::string &line) override;
    bool external_rag_ready() override;
    bool external_web_ready() override;
    context::Hits rag_external(const std::string &query, int64_t max_results, int64_t keep) override;
    context::Hits rag_fallback(const std::string &query, int64_t keep) override;
    context::Hits web_external(const std::string &query, int64_t max_results) override;
    context::Hits web_fallback(const std::string &query, int64_t max_results) override;

  private:
    context::Hits awaited(const std::function<py::object()> &make_awaitable, std::optional<int64_t> keep, bool web);
    py::handle self_;
    const common::py_util::CallContext &ctx_;
};

// Runs `work` (a bridged call's body); an interrupt carried through C++ leaves
// as the host's original exception.
template <class Work>
auto unwrapping_interrupts(Work &&work) -> decltype(work()) {
    try {
        return work();
    } catch (const common::Interrupt &i) {
        std::rethrow_exception(i.original);
    }
}

}  // namespace plancraft::bind
