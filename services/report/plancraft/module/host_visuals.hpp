// The visual stages' ports over Python: the generator (logger, system
// messages, the gateway awaited on the caller's loop) and the plotting library
// around one chart. Made and dropped with the GIL held; their methods are
// called by the stages without the GIL and take it for each Python call alone.
#pragma once

#include <optional>
#include <string>

#include "common/py/async_bridge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/visuals/visual_report.hpp"

namespace plancraft::bind {

// The model's answer held for the caller.
py::object held_answer(const visuals::AnswerRef &answer);

class PyVisualReport final : public visuals::VisualReport {
  public:
    // `call` is the bridged call whose loop awaits the gateway (requests only).
    PyVisualReport(py::object self, const common::py_util::CallContext *call = nullptr)
        : self_(self), report_(std::move(self)), call_(call) {}
    ~PyVisualReport() override;

    void log(visuals::LogLevel level, const std::string &line) override { report_.log(level, line); }
    void print_trace(const std::exception_ptr &error) override { report_.print_trace(error); }
    std::string system_message(const std::string &message_type) override;
    visuals::AnswerRef ask_model(const std::string &prompt, const common::Value &schema,
                                 const std::string &system_message) override;
    visuals::DiagramFacts diagram_facts(const visuals::AnswerRef &answer) override;

    // The call's context, set by the request's work once it runs.
    void set_call(const common::py_util::CallContext *call) { call_ = call; }

  private:
    py::object self_;
    PyReportObject report_;
    const common::py_util::CallContext *call_;
};

class PyChartCanvas final : public visuals::ChartCanvas {
  public:
    explicit PyChartCanvas(py::object self) : self_(std::move(self)) {}
    ~PyChartCanvas() override;

    void select_backend(const std::string &name) override;
    void close_all() override;
    bool validate(const std::string &chart_type, const common::Value &labels, const common::Value &datasets) override;
    void open_figure(double width, double height) override;
    void close_figure() override;
    void pie(const common::Value &values, const common::Value &labels, const std::string &autopct, double start_angle,
             double percent_size, const std::string &percent_weight, double label_size,
             const common::Value &legend_title, const std::string &legend_loc,
             const std::array<double, 4> &legend_box) override;
    void equal_aspect() override;
    void polar_area() override;
    void plot(const std::vector<double> &xs, const std::vector<common::Value> &ys, const std::string &fmt,
              double line_width, std::optional<double> marker_size, const common::Value &label) override;
    void fill(const std::vector<double> &xs, const std::vector<common::Value> &ys, double alpha) override;
    std::vector<visuals::BarBox> bars(const std::vector<double> &xs, const common::Value &heights, double width,
                                      const common::Value &label) override;
    void value_text(double x, const common::Value &y, const std::string &text) override;
    void x_ticks(const std::vector<double> &positions, const common::Value &labels, std::optional<double> rotation,
                 const std::string &align) override;
    void legend(const std::string &loc, const std::vector<double> &anchor) override;
    void grid(const std::string &line_style, double alpha) override;
    void title(const common::Value &text, double size, double pad) override;
    void axis_labels(const std::string &x_label, const common::Value &y_label, double size) override;
    void y_tick_format(std::string (*format)(double)) override;
    void save(const std::string &path, int dpi) override;

  private:
    py::object pyplot();
    py::object self_, fig_, ax_, font_;
};

}  // namespace plancraft::bind
