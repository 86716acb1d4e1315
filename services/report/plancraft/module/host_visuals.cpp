/*
 * Carries out the visual stages' requests by calling the Python generator object and matplotlib,
 * converting values to Python on the way in and results to plain C++ facts on the way out. A model
 * answer stays a Python object behind an opaque handle: ask_model makes it, and diagram_facts and
 * held_answer read it. The canvas shares one figure, its axes and a font between its methods, so
 * open_figure has to succeed before drawing starts, polar_area may then swap the axes, and save
 * and close_figure work on that same figure.
 */
#include "services/report/plancraft/module/host_visuals.hpp"

#include "common/errors.hpp"
#include "common/py/edge.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

using common::py_util::call_python;
using common::py_util::import_cached;
using common::py_util::truthy;
using common::py_value::to_python;

namespace {

// The last reference to an answer may go away on a thread without the GIL, so the destructor takes
// it and empties obj inside that scope. The member's own destruction, which runs after the GIL is
// released again, then has no reference count to touch.
struct PyAnswer final : visuals::HostAnswer {
    explicit PyAnswer(py::object o) : obj(std::move(o)) {}
    ~PyAnswer() override {
        py::gil_scoped_acquire gil;
        obj = py::object();
    }
    py::object obj;
};

// The two list helpers create Python objects, so they are called only from inside a call_python
// body.
py::list float_list(const std::vector<double> &xs) {
    py::list out;
    for (double x : xs) out.append(py::float_(x));
    return out;
}

py::list value_list(const std::vector<common::Value> &values) {
    py::list out;
    for (const auto &v : values) out.append(to_python(v));
    return out;
}

py::str text(const std::string &s) { return py::str(s); }

}  // namespace

// A null answer, or one that is not a PyAnswer, fails the cast and comes back as None. The
// returned object is a new reference, so the caller must hold the GIL.
py::object held_answer(const visuals::AnswerRef &answer) {
    auto *a = dynamic_cast<const PyAnswer *>(answer.get());
    return a ? a->obj : py::none();
}

// ---- the generator ----------------------------------------------------------

PyVisualReport::~PyVisualReport() {
    // self_ is emptied while the GIL is held; its member destructor runs after this body, when the
    // GIL may be gone, and finds nothing to release.
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

std::string PyVisualReport::system_message(const std::string &message_type) {
    return call_python([&] { return common::py_util::text_of(self_.attr("_load_system_message")(message_type)); });
}

// make starts the gateway call, await_on_loop waits for its result on the loop of call_, and take
// stores that result. call_ is dereferenced without a test, so the constructor or set_call must
// have supplied it first.
visuals::AnswerRef PyVisualReport::ask_model(const std::string &prompt, const common::Value &schema,
                                             const std::string &system_message) {
    std::shared_ptr<PyAnswer> answer;
    auto make = [&]() -> py::object {
        return self_.attr("call_ai_api")(py::arg("prompt") = prompt, py::arg("require_json") = true,
                                         py::arg("json_schema") = to_python(schema),
                                         py::arg("system_message") = system_message);
    };
    auto take = [&](py::handle result) {
        // The handle is only borrowed from the wait, so the answer takes a reference of its own to
        // outlive it.
        answer = std::make_shared<PyAnswer>(py::reinterpret_borrow<py::object>(result));
    };
    try {
        common::py_util::await_on_loop(*call_, make, take);
    } catch (py::error_already_set &e) {
        // Matching the error type and importing the exception class are Python work, and the
        // calling stage does not hold the GIL here.
        py::gil_scoped_acquire gil;
        // The gateway's own task was cancelled: a cancellation, not a failure to log.
        if (e.matches(import_cached("concurrent.futures").attr("CancelledError").ptr()))
            throw common::CancelledError("the model request was cancelled");
        common::py_util::throw_host_error(e);
    }
    return answer;
}

// Facts are filled step by step, and an early return leaves the rest at their defaults. An answer
// of {"diagram": {"type": "pie"}} reaches the end with type_text "pie", while {"diagram": ["pie"]}
// stops after present and kind because a list is not a map.
visuals::DiagramFacts PyVisualReport::diagram_facts(const visuals::AnswerRef &answer) {
    return call_python([&] {
        visuals::DiagramFacts facts;
        py::object value = held_answer(answer);
        py::str key("diagram");
        // Truthiness comes first because None, which is also what held_answer gives for a missing
        // answer, would raise on the membership test.
        if (!truthy(value) || !value.contains(key)) return facts;
        facts.present = true;
        py::object diagram = value[key];
        facts.kind = common::py_util::type_name(diagram);
        facts.is_map = py::isinstance<py::dict>(diagram);
        if (!facts.is_map) return facts;
        py::str type_key("type");
        facts.has_type = diagram.contains(type_key);
        if (facts.has_type) {
            py::object type = diagram[type_key];
            facts.type_is_text = py::isinstance<py::str>(type);
            // The text is taken for a type that is not a string as well, so type_is_text is what
            // tells the two cases apart.
            facts.type_text = common::py_util::text_of(type);
        }
        return facts;
    });
}

// ---- the plotting library ------------------------------------------------------

PyChartCanvas::~PyChartCanvas() {
    // The chained assignment empties the four references while the GIL is held, ahead of the
    // member destructors.
    py::gil_scoped_acquire gil;
    self_ = fig_ = ax_ = font_ = py::object();
}

py::object PyChartCanvas::pyplot() { return import_cached("matplotlib.pyplot"); }

void PyChartCanvas::select_backend(const std::string &name) {
    call_python([&] { import_cached("matplotlib").attr("use")(name); });
}

// Closes every figure pyplot manages in this process, not just the one this canvas opened.
void PyChartCanvas::close_all() {
    call_python([&] { pyplot().attr("close")("all"); });
}

// The generator's own check decides; its result is reduced to truthiness, so a None return counts
// as a refusal.
bool PyChartCanvas::validate(const std::string &chart_type, const common::Value &labels,
                             const common::Value &datasets) {
    return call_python(
        [&] { return truthy(self_.attr("_validate_chart_data")(chart_type, to_python(labels), to_python(datasets))); });
}

void PyChartCanvas::open_figure(double width, double height) {
    call_python([&] {
        // The casts cut fractions off rather than round: 7.9 by 5.5 asks for a figure of 7 by 5.
        py::object made = package().attr("create_matplotlib")(
            py::arg("figsize") = py::make_tuple(static_cast<int>(width), static_cast<int>(height)));
        // fig, ax, font_prop = made: Python's unpacking and its messages.
        std::vector<py::object> parts;
        for (auto item : made) {
            parts.push_back(py::reinterpret_borrow<py::object>(item));
            // Stops at the fourth item, so an overlong or endless iterable is not read to its end.
            if (parts.size() > 3) throw py::value_error("too many values to unpack (expected 3)");
        }
        if (parts.size() < 3)
            throw py::value_error("not enough values to unpack (expected 3, got " + std::to_string(parts.size()) + ")");
        // The members change only once exactly three parts are in hand, so a failed unpacking
        // leaves the earlier figure, axes and font in place.
        fig_ = parts[0];
        ax_ = parts[1];
        font_ = parts[2];
    });
}

// Does nothing if open_figure has not succeeded. fig_ keeps its reference after the close, so the
// figure object lives on until it is replaced or the canvas is destroyed.
void PyChartCanvas::close_figure() {
    call_python([&] {
        if (fig_) pyplot().attr("close")(fig_);
    });
}

void PyChartCanvas::pie(const common::Value &values, const common::Value &labels, const std::string &autopct,
                        double start_angle, double percent_size, const std::string &percent_weight, double label_size,
                        const common::Value &legend_title, const std::string &legend_loc,
                        const std::array<double, 4> &legend_box) {
    call_python([&] {
        py::dict textprops;
        textprops["fontproperties"] = font_;
        // Converted once, because the slices and the legend entries must carry the same labels.
        py::object labels_py = to_python(labels);
        py::tuple made = ax_.attr("pie")(to_python(values), py::arg("labels") = labels_py, py::arg("autopct") = autopct,
                                         py::arg("startangle") = start_angle, py::arg("textprops") = textprops);
        py::object setp = pyplot().attr("setp");
        // With autopct given, matplotlib returns the wedges, the label texts and the percent
        // texts, in that order. The texts exist only after the pie is drawn, so their sizes are
        // set afterwards.
        setp(made[2], py::arg("size") = percent_size, py::arg("weight") = percent_weight);
        setp(made[1], py::arg("size") = label_size);
        // The box is x, y, width and height as fractions of the axes: (1.1, 0, 0.4, 1) starts a
        // tenth of the axes' width beyond their right edge.
        ax_.attr("legend")(
            made[0], labels_py, py::arg("title") = to_python(legend_title), py::arg("prop") = font_,
            py::arg("title_fontproperties") = font_, py::arg("loc") = legend_loc,
            py::arg("bbox_to_anchor") = py::make_tuple(legend_box[0], legend_box[1], legend_box[2], legend_box[3]));
    });
}

// Gives a unit the same length on both axes, which keeps a pie round instead of elliptical.
void PyChartCanvas::equal_aspect() {
    call_python([&] { ax_.attr("axis")("equal"); });
}

void PyChartCanvas::polar_area() {
    // 111 is the single cell of a one-by-one grid. Replacing ax_ sends later plots, ticks and
    // titles to the polar axes, so this belongs after open_figure and before the drawing.
    call_python([&] { ax_ = fig_.attr("add_subplot")(111, py::arg("projection") = "polar"); });
}

void PyChartCanvas::plot(const std::vector<double> &xs, const std::vector<common::Value> &ys, const std::string &fmt,
                         double line_width, std::optional<double> marker_size, const common::Value &label) {
    call_python([&] {
        py::dict kwargs;
        kwargs["linewidth"] = line_width;
        if (marker_size) kwargs["markersize"] = *marker_size;
        kwargs["label"] = to_python(label);
        // "o" alone is a marker on the default line style; anything else is a format string.
        if (fmt == "o") {
            // Given as a format string, "o" would draw the markers without the line that joins
            // them.
            kwargs["marker"] = "o";
            ax_.attr("plot")(float_list(xs), value_list(ys), **kwargs);
        } else {
            ax_.attr("plot")(float_list(xs), value_list(ys), fmt, **kwargs);
        }
    });
}

// Matplotlib closes the polygon itself, so the last point need not repeat the first.
void PyChartCanvas::fill(const std::vector<double> &xs, const std::vector<common::Value> &ys, double alpha) {
    call_python([&] { ax_.attr("fill")(float_list(xs), value_list(ys), py::arg("alpha") = alpha); });
}

std::vector<visuals::BarBox> PyChartCanvas::bars(const std::vector<double> &xs, const common::Value &heights,
                                                 double width, const common::Value &label) {
    return call_python([&] {
        py::object made =
            ax_.attr("bar")(float_list(xs), to_python(heights), width, py::arg("label") = to_python(label));
        std::vector<visuals::BarBox> boxes;
        for (auto bar : made)
            boxes.push_back({bar.attr("get_x")().cast<double>(), bar.attr("get_width")().cast<double>(),
                             bar.attr("get_height")().cast<double>()});
        return boxes;
    });
}

void PyChartCanvas::value_text(double x, const common::Value &y, const std::string &value) {
    call_python([&] {
        // Centred on x with its bottom edge at y, the text stands just above the point. A
        // parameter named text, as in the header, would hide the text() helper used here.
        ax_.attr("text")(x, to_python(y), text(value), py::arg("ha") = "center", py::arg("va") = "bottom",
                         py::arg("fontproperties") = font_);
    });
}

void PyChartCanvas::x_ticks(const std::vector<double> &positions, const common::Value &labels,
                            std::optional<double> rotation, const std::string &align) {
    call_python([&] {
        // Positions go first, because set_xticklabels attaches its labels to the ticks already in
        // place.
        ax_.attr("set_xticks")(float_list(positions));
        py::dict kwargs;
        kwargs["fontproperties"] = font_;
        // An absent rotation or an empty align is left out of the call, so matplotlib's own
        // defaults apply.
        if (rotation) kwargs["rotation"] = *rotation;
        if (!align.empty()) kwargs["ha"] = align;
        ax_.attr("set_xticklabels")(to_python(labels), **kwargs);
    });
}

void PyChartCanvas::legend(const std::string &loc, const std::vector<double> &anchor) {
    call_python([&] {
        py::dict kwargs;
        kwargs["prop"] = font_;
        if (!loc.empty()) kwargs["loc"] = loc;
        if (!anchor.empty()) {
            // Matplotlib reads two numbers as an anchor point and four as a box; the length is
            // passed on as given.
            py::tuple box(anchor.size());
            for (size_t i = 0; i < anchor.size(); ++i) box[i] = py::float_(anchor[i]);
            kwargs["bbox_to_anchor"] = box;
        }
        ax_.attr("legend")(**kwargs);
    });
}

void PyChartCanvas::grid(const std::string &line_style, double alpha) {
    call_python([&] { ax_.attr("grid")(true, py::arg("linestyle") = line_style, py::arg("alpha") = alpha); });
}

void PyChartCanvas::title(const common::Value &value, double size, double pad) {
    call_python([&] {
        ax_.attr("set_title")(to_python(value), py::arg("fontproperties") = font_, py::arg("size") = size,
                              py::arg("pad") = pad);
    });
}

void PyChartCanvas::axis_labels(const std::string &x_label, const common::Value &y_label, double size) {
    call_python([&] {
        ax_.attr("set_xlabel")(text(x_label), py::arg("fontproperties") = font_, py::arg("size") = size);
        ax_.attr("set_ylabel")(to_python(y_label), py::arg("fontproperties") = font_, py::arg("size") = size);
    });
}

// The formatter outlives this call, since the axis keeps it for drawing. It captures only a plain
// function pointer, so it depends on neither this frame nor the canvas; the tick position is
// ignored.
void PyChartCanvas::y_tick_format(std::string (*format)(double)) {
    call_python([&] {
        // A plain function of (value, position): the axis wraps it in its own formatter.
        py::cpp_function formatter(
            [format](py::object value, py::object) { return py::str(format(py::float_(value).cast<double>())); });
        ax_.attr("yaxis").attr("set_major_formatter")(formatter);
    });
}

void PyChartCanvas::save(const std::string &path, int dpi) {
    call_python([&] {
        // tight_layout arranges whichever figure pyplot holds as current, while savefig writes
        // fig_, so another figure made current in between would be laid out instead.
        pyplot().attr("tight_layout")();
        // The tight box trims to the drawn content, so the pixel size is not simply inches times
        // dpi: 8 by 6 at 150 dpi is 1200 by 900 before the trim.
        fig_.attr("savefig")(common::py_util::path_str(path), py::arg("dpi") = dpi, py::arg("bbox_inches") = "tight");
    });
}

}  // namespace plancraft::bind
