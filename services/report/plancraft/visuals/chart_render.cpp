/*
 * Draws one chart record on the canvas and saves it as a PNG. create_chart holds the drawing lock
 * and runs draw, which prepares the folder, reads and validates the record, opens a figure, hands
 * it to the function for the chart type and puts the finished image in place. Failures are logged
 * and give nullopt, while cancellation passes through to the caller. The two share `figure_open`,
 * which tells the error path whether a figure still needs closing.
 */
#include "services/report/plancraft/visuals/chart_render.hpp"

#include <cmath>
#include <mutex>

#include "common/errors.hpp"
#include "common/folder_claim.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/visuals/chart_check.hpp"
#include "services/report/plancraft/visuals/chart_text.hpp"
#include "services/report/plancraft/visuals/figure_paths.hpp"

namespace plancraft::visuals {

namespace {

constexpr double PI = 3.14159265358979323846;

// The mutex is built on first use, which C++ makes thread-safe, and every caller gets the same
// one.
std::mutex &drawing_lock() {
    static std::mutex lock;  // no Python anywhere near its guard
    return lock;
}

// record.get(key, fallback) on a value that must be a record.
common::Value get(const common::Value &record, const char *key, common::Value fallback) {
    // Without this test a list or text in place of a record would reach the lookup; the error is
    // worded as Python's and ends in create_chart's log line.
    if (!record.is_object()) throw common::TypeError("'" + value_kind(record) + "' object has no attribute 'get'");
    return common::get_or(record, key, std::move(fallback));
}

// Returns copies, so a caller can append to the list without changing the record.
std::vector<common::Value> list_of(const common::Value &v) {
    if (v.is_array()) return std::vector<common::Value>(v.begin(), v.end());
    throw common::TypeError("'" + value_kind(v) + "' object is not a list of values");
}

void draw_pie(ChartCanvas &canvas, const common::Value &labels, const common::Value &datasets) {
    // Only the first dataset is drawn and further ones are ignored; at(0) throws on an empty list
    // instead of reading past it.
    common::Value dataset = list_of(datasets).at(0);
    common::Value values = get(dataset, "data", common::Value::array());
    canvas.pie(values, labels, "%1.1f%%", 90, 8, "bold", 10, get(dataset, "label", ""), "center left", {1, 0, 0.5, 1});
    canvas.equal_aspect();
}

void draw_radar(ChartCanvas &canvas, const common::Value &labels, const common::Value &datasets) {
    canvas.polar_area();
    size_t n = labels.size();
    std::vector<double> angles;
    // Spreads the labels evenly round the circle in radians: four labels stand at 0, PI/2, PI and
    // 3*PI/2.
    for (size_t k = 0; k < n; ++k) angles.push_back(2 * PI * static_cast<double>(k) / static_cast<double>(n));
    // The first angle is repeated to close the outline. Each dataset repeats its first value below
    // for the same reason, so both lists hold n + 1 entries.
    angles.push_back(angles.at(0));
    for (const common::Value &dataset : list_of(datasets)) {
        std::vector<common::Value> values = list_of(get(dataset, "data", common::Value::array()));
        values.push_back(values.at(0));
        canvas.plot(angles, values, "o-", 2, std::nullopt, get(dataset, "label", ""));
        canvas.fill(angles, values, 0.25);
    }
    // The closing angle is left off, so there is one tick for each label.
    canvas.x_ticks(std::vector<double>(angles.begin(), angles.end() - 1), labels, std::nullopt, "");
    canvas.legend("upper right", {0.1, 0.1});
}

void draw_line(ChartCanvas &canvas, const common::Value &labels, const common::Value &datasets,
               const common::Value &y_label) {
    size_t n = labels.size();
    std::vector<double> xs;
    for (size_t i = 0; i < n; ++i) xs.push_back(static_cast<double>(i));
    // A y-axis label that is not text counts as no match, and the values then get the thousands
    // format.
    bool months =
        y_label.is_string() && common::text::contains(common::text::lower(y_label.get<std::string>()), "개월");
    std::vector<common::Value> all = list_of(datasets);
    for (const common::Value &dataset : all) {
        std::vector<common::Value> values = list_of(get(dataset, "data", common::Value::array()));
        canvas.plot(xs, values, "o", 2, 8.0, get(dataset, "label", ""));
        // The points stand at x = 0, 1, 2 and so on, so a value's index is also the x position of
        // its text.
        for (size_t i = 0; i < values.size(); ++i)
            canvas.value_text(static_cast<double>(i), values[i], line_value_text(values[i], months));
    }
    canvas.x_ticks(xs, labels, 45.0, "right");
    canvas.grid("--", 0.7);
    // A single line gets no legend.
    if (all.size() > 1) canvas.legend("upper left", {1, 1});
}

void draw_bar(ChartCanvas &canvas, const common::Value &labels, const common::Value &datasets) {
    size_t n = labels.size();
    std::vector<common::Value> all = list_of(datasets);
    const double m = static_cast<double>(all.size());
    // The bars of one label share 0.35 of the distance between labels, so two datasets get 0.175
    // each.
    const double width = 0.35 / m;
    for (size_t i = 0; i < all.size(); ++i) {
        std::vector<double> xs;
        // Dataset i is shifted by i bar widths: with two datasets, the bars of the second label
        // stand at 1 and 1.175.
        for (size_t k = 0; k < n; ++k) xs.push_back(static_cast<double>(k) + static_cast<double>(i) * width);
        // The texts are placed from the boxes the canvas hands back: centred on the bar, at its
        // height, showing that height.
        for (const BarBox &bar :
             canvas.bars(xs, get(all[i], "data", common::Value::array()), width, get(all[i], "label", "")))
            canvas.value_text(bar.left + bar.width / 2, bar.height, thousands_rounded(bar.height));
    }
    std::vector<double> ticks;
    // The tick goes midway between the group's first and last bar positions, which is k + 0.0875
    // for two datasets.
    for (size_t k = 0; k < n; ++k) ticks.push_back(static_cast<double>(k) + width * (m - 1) / 2);
    canvas.x_ticks(ticks, labels, 45.0, "right");
    canvas.legend("", {});
}

// `figure_open` is an output parameter because a return value would be lost when an exception
// leaves this function.
std::optional<std::string> draw(VisualReport &report, ChartCanvas &canvas, const std::function<common::Value()> &record,
                                const ChartArgs &args, bool &figure_open) {
    // Agg draws into memory and needs no display; it is selected before any figure is touched.
    canvas.select_backend("Agg");
    std::string folder = ensure_absolute_path(args.output_dir);
    common::paths::makedirs(folder);
    std::string output_path = common::paths::join(folder, args.prefix + "_" + args.timestamp + ".png");
    // Open figures are process-wide state, so this relies on the lock create_chart holds: without
    // it, another thread's unfinished figure could be closed.
    canvas.close_all();

    common::Value data = record();
    // A missing part becomes an empty value, which is left to the validation below. A part that is
    // present but must be a record and is not makes the next get throw.
    common::Value chart = get(data, "data", common::Value::object());
    common::Value labels = get(chart, "labels", common::Value::array());
    common::Value datasets = get(chart, "datasets", common::Value::array());
    common::Value options = get(data, "options", common::Value::object());
    common::Value title = get(options, "title", "");
    common::Value y_label = get(options, "yAxisLabel", "");

    // Validation comes before the figure is opened, so this return leaves nothing to close.
    if (!canvas.validate(args.chart_type, labels, datasets)) {
        report.log(LogLevel::error, "차트 데이터 검증 실패 - 타입: " + args.chart_type);
        return std::nullopt;
    }
    canvas.open_figure(10, 6);
    figure_open = true;
    const std::string &type = args.chart_type;
    if (type == "pie") {
        draw_pie(canvas, labels, datasets);
    } else if (type == "radar") {
        draw_radar(canvas, labels, datasets);
    } else if (type == "line") {
        draw_line(canvas, labels, datasets, y_label);
    } else if (type == "bar") {
        draw_bar(canvas, labels, datasets);
    }
    // Pie and radar charts get no title, axis names or thousands ticks from here.
    if (type != "radar" && type != "pie") {
        canvas.title(title, 14, 20);
        canvas.axis_labels("기간", y_label, 12);
        canvas.grid("--", 0.7);
        canvas.y_tick_format(&tick_thousands);
    }
    // Other jobs of the project read and draw the same file: the image is
    // drawn whole under a temporary name and then takes the file's, so a
    // reader finds the old image or the new one.
    common::folder_claim::Claim claim(folder);
    const std::string drawn = claim.temporary(".png");
    canvas.save(drawn, 300);
    claim.place(
        drawn, [&](int) { return output_path; }, "figure", true);
    // Cleared before the close, so that create_chart does not try a second close if this one
    // throws.
    figure_open = false;
    canvas.close_figure();
    report.log(LogLevel::debug, "차트 생성 완료: " + output_path);
    return output_path;
}

}  // namespace

std::optional<std::string> create_chart(VisualReport &report, ChartCanvas &canvas,
                                        const std::function<common::Value()> &record, const ChartArgs &args) {
    // Held until the function returns, so closing the figure after an error and logging it also
    // finish before another drawing starts.
    std::lock_guard<std::mutex> hold(drawing_lock());
    bool figure_open = false;
    try {
        return draw(report, canvas, record, args, figure_open);
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        // Kept now because the trace is printed after the inner try, where a failing close may
        // have put its own error in place of this one.
        std::exception_ptr failure = std::current_exception();
        std::string message = e.what();
        if (figure_open) {
            try {
                canvas.close_figure();
            } catch (const common::CancelledError &) {
                throw;
            } catch (const std::exception &close_error) {
                // An error while closing replaces the drawing's error in both the log line and the
                // trace.
                failure = std::current_exception();
                message = close_error.what();
            }
        }
        report.log(LogLevel::error, "차트 생성 실패: " + message);
        report.print_trace(failure);
        return std::nullopt;
    }
}

}  // namespace plancraft::visuals
