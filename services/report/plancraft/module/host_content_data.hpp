// The chart and table requests' port over the Python generator: its logger,
// its gateway and request steps looked up on the instance at each call (so a
// step a host or a test replaced is the one called), host values held as the
// very objects Python gave. Made and dropped with the GIL held; its methods
// run from the stages without the GIL and take it for each Python call alone.
// The coroutine steps (call_ai_api, get_table_data) are awaited on the loop of
// the bridged call that drives the stage.
#pragma once

#include <exception>
#include <string>

#include "common/json.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/content/chart_table_host.hpp"

namespace plancraft::bind {

// A Python object held by a stage until it goes back to Python (None for an
// empty reference).
content::HostRef hold_content(py::object o);
py::object held_content(const content::HostRef &ref);

// A Python value as the content stages read it: integers of any size kept
// exactly, lone surrogates carried; and such a record back as Python values.
common::Value content_record(py::handle obj);
py::object content_python(const common::Value &value);

class PyChartTableHost final : public content::ChartTableHost {
  public:
    explicit PyChartTableHost(py::object self) : self_(std::move(self)) {}
    ~PyChartTableHost() override;

    // The bridged call whose loop the coroutine steps are awaited on; set
    // before the stage runs (synchronous steps need none).
    void attach(const common::py_util::CallContext &ctx) { ctx_ = &ctx; }

    void log(LogLevel level, const std::string &line) override;
    void print_trace(const std::exception_ptr &error) override;
    content::HostRef text(const std::string &utf8) override;
    content::HostRef record(const common::Value &value) override;
    common::Value read(const content::HostRef &value) override;
    bool truthy(const content::HostRef &value) override;
    content::HostRef call_ai_api(const content::HostRef &prompt, const content::HostRef &json_schema) override;
    content::HostRef build_schema_prompt(const content::HostRef &table_schema,
                                         const content::HostRef &content) override;
    content::HostRef build_json_schema(const content::HostRef &table_schema) override;
    content::HostRef validate_table(const content::HostRef &answer, const content::HostRef &table_schema) override;
    content::HostRef convert_nested(const content::HostRef &answer) override;
    content::HostRef get_table_data(const content::HostRef &section_name, const content::HostRef &content) override;

  private:
    content::HostRef await_step(const std::function<py::object()> &make_awaitable);

    py::object self_;
    const common::py_util::CallContext *ctx_ = nullptr;
};

}  // namespace plancraft::bind
