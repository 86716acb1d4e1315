// The report generator as the visual stages see it: its logger, its system
// messages, the model gateway, the chart check and the drawing surface of
// the plotting library. module/host_visuals.* implements these ports over the
// Python instance (every attribute looked up at each call); the visual tests
// implement them with fakes.
#pragma once

#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/base/log_level.hpp"

namespace plancraft::visuals {

using plancraft::LogLevel;

// A host value handed back unchanged (the model's answer). Opaque here.
struct HostAnswer {
    virtual ~HostAnswer() = default;
};
using AnswerRef = std::shared_ptr<const HostAnswer>;

// What the requests read of an answer's "diagram" entry.
struct DiagramFacts {
    bool present = false;   // the answer is not empty and holds "diagram"
    bool is_map = false;    // that entry is a dict
    bool has_type = false;  // the entry holds "type"
    bool type_is_text = false;
    std::string type_text;  // str() of the type
    std::string kind;       // type(entry).__name__
};

// Logs through self.logger and prints a caught failure's trace (StageLog).
class VisualReport : public StageLog {
  public:
    // self._load_system_message(message_type)
    virtual std::string system_message(const std::string &message_type) = 0;
    // await self.call_ai_api(prompt=, require_json=True, json_schema=, system_message=)
    // on the caller's loop; its failure propagates.
    virtual AnswerRef ask_model(const std::string &prompt, const common::Value &schema,
                                const std::string &system_message) = 0;
    virtual DiagramFacts diagram_facts(const AnswerRef &answer) = 0;
};

// A text's font properties are the figure's own (create_matplotlib's
// font_prop); sizes in points, 0 leaves the library's default.
struct BarBox {
    double left = 0, width = 0, height = 0;
};

// The plotting library around one chart: the figure create_matplotlib gives,
// its plot area (or the polar one that replaced it), its font.
class ChartCanvas {
  public:
    virtual ~ChartCanvas() = default;

    virtual void select_backend(const std::string &name) = 0;  // matplotlib.use
    virtual void close_all() = 0;                              // plt.close("all")
    // self._validate_chart_data(chart_type, labels, datasets)
    virtual bool validate(const std::string &chart_type, const common::Value &labels,
                          const common::Value &datasets) = 0;
    // fig, ax, font_prop = create_matplotlib(figsize=(w, h))
    virtual void open_figure(double width, double height) = 0;
    virtual void close_figure() = 0;  // plt.close(fig), when a figure is open

    // ax.pie(values, labels=, autopct=, startangle=, textprops={font}); the
    // percentages' and labels' sizes (and weight); then the legend of the
    // wedges with `labels`, titled, at `loc` in the anchor box.
    virtual void pie(const common::Value &values, const common::Value &labels, const std::string &autopct,
                     double start_angle, double percent_size, const std::string &percent_weight, double label_size,
                     const common::Value &legend_title, const std::string &legend_loc,
                     const std::array<double, 4> &legend_box) = 0;
    virtual void equal_aspect() = 0;
    // fig.add_subplot(111, projection="polar"), drawn on from here on.
    virtual void polar_area() = 0;
    // ax.plot(xs, ys, fmt, linewidth=, [markersize=], label=)
    virtual void plot(const std::vector<double> &xs, const std::vector<common::Value> &ys, const std::string &fmt,
                      double line_width, std::optional<double> marker_size, const common::Value &label) = 0;
    virtual void fill(const std::vector<double> &xs, const std::vector<common::Value> &ys, double alpha) = 0;
    // ax.bar(xs, heights, width, label=): each bar's box.
    virtual std::vector<BarBox> bars(const std::vector<double> &xs, const common::Value &heights, double width,
                                     const common::Value &label) = 0;
    // ax.text(x, y, text, ha="center", va="bottom", font)
    virtual void value_text(double x, const common::Value &y, const std::string &text) = 0;
    // ax.set_xticks(positions); ax.set_xticklabels(labels, font[, rotation=, ha=])
    virtual void x_ticks(const std::vector<double> &positions, const common::Value &labels,
                         std::optional<double> rotation, const std::string &align) = 0;
    // ax.legend(prop=font[, loc=, bbox_to_anchor=])
    virtual void legend(const std::string &loc, const std::vector<double> &anchor) = 0;
    virtual void grid(const std::string &line_style, double alpha) = 0;
    virtual void title(const common::Value &text, double size, double pad) = 0;
    virtual void axis_labels(const std::string &x_label, const common::Value &y_label, double size) = 0;
    // The y axis's major ticks written by `format` (value -> text).
    virtual void y_tick_format(std::string (*format)(double)) = 0;
    // plt.tight_layout(); fig.savefig(path, dpi=, bbox_inches="tight")
    virtual void save(const std::string &path, int dpi) = 0;
};

}  // namespace plancraft::visuals
