// The business analyses' own needs of the Python generator
// (content/analysis_port.hpp): the package's load_config, asyncio.sleep,
// the job's progress callback and print(), each looked up at the call and
// run on the bridged call's loop where it awaits. Made with the GIL held;
// `bind` gives it the bridged call.
#pragma once

#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/content/analysis_port.hpp"

namespace plancraft::bind {

class PyAnalysisHost final : public content::AnalysisHost {
  public:
    explicit PyAnalysisHost(py::object self);
    ~PyAnalysisHost() override;
    void bind(const common::py_util::CallContext &ctx) { ctx_ = &ctx; }

    content::HostRef configured_llm() override;
    void pause(double seconds) override;
    void report(const content::HostRef &callback, const std::vector<content::HostRef> &args) override;
    void print(const std::string &line) override;
    std::optional<content::HostRef> cache_paths() override;

  private:
    content::HostRef await_made(const std::function<py::object()> &make);

    content::HostRef self_;
    const common::py_util::CallContext *ctx_ = nullptr;
};

}  // namespace plancraft::bind
