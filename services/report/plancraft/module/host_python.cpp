/*
 * Lets C++ stages of the report work on live Python objects: the report object, the caller's
 * records, the usage tracker, the record cache, the section outline, the model gateway and plain
 * values. A Python object crosses into C++ wrapped by hold as an opaque HostRef, and held unwraps
 * it again inside the next call. Most port methods run one call_python block each, so the GIL is
 * taken per operation; the usage ledger, held and call_args do not take it and rely on the caller
 * having it. The outline has a call order: start_outline, then open_section for a section, then
 * add_subsection for its entries, and outline to collect the result.
 */
#include "services/report/plancraft/module/host_python.hpp"

#include "common/errors.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/translator.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/job_stop.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

using common::py_util::call_python;
using common::py_util::text_of;
using common::py_util::truthy;

namespace {

// Owns one Python reference on behalf of C++ code. The last HostRef to it may be dropped on a
// thread that does not hold the GIL, so the destructor takes the GIL itself.
struct PyHeld final : cache::HostValue {
    explicit PyHeld(py::object o) : obj(std::move(o)) {}
    ~PyHeld() override {
        py::gil_scoped_acquire gil;
        // The reference has to go here, while gil is in scope. Members are destroyed after the
        // body ends, when the GIL has been given back, and by then obj is empty and has nothing to
        // release.
        obj = py::object();
    }
    py::object obj;
};

// Python's sorted(mapping.items(), key=itemgetter(1)), as (key, str(value)).
std::vector<cache::Ordered> by_order(const py::object &mapping) {
    // The sort compares the raw Python values, before text_of turns them into text. Orders stored
    // as str therefore sort as text, so "10" comes before "2", while the ints 2 and 10 sort by
    // number. Equal orders keep the mapping's own sequence, because sorted is stable.
    py::object by_value = common::py_util::import_cached("operator").attr("itemgetter")(1);
    py::object items =
        common::py_util::import_cached("builtins").attr("sorted")(mapping.attr("items")(), py::arg("key") = by_value);
    std::vector<cache::Ordered> out;
    for (auto item : items) out.push_back({hold(item[py::int_(0)]), text_of(item[py::int_(1)])});
    return out;
}

// A falsy order counts as no order: None from a lookup that missed, an empty string, and also the
// number 0.
std::optional<std::string> order_text(const py::object &value) {
    if (!truthy(value)) return std::nullopt;
    return text_of(value);
}

// Looks up the logger and its level method at each call, so a logger replaced on the object later
// is the one used. Callers need not hold the GIL.
void log_line(py::handle self, LogLevel level, const std::string &line) {
    call_python([&] {
        // A path that is not UTF-8 shows as os.fsdecode shows it.
        PyObject *text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "surrogateescape");
        // A null result means Python has already set an exception, which error_already_set picks
        // up and carries on as a C++ exception.
        if (!text) throw py::error_already_set();
        self.attr("logger").attr(level_name(level))(py::reinterpret_steal<py::str>(text));
    });
}

// A path given as str as the file system's bytes; anything else as its str().
std::string path_text(py::handle path) { return PyUnicode_Check(path.ptr()) ? path_bytes(path) : text_of(path); }

}  // namespace

// Builds a sink that keeps the object alive for as long as some copy of the sink exists. Copying
// the sink raises the shared_ptr count alone and leaves Python's count as it is, so sinks can be
// copied without the GIL.
LogSink logger_of(py::object self) {
    HostRef ref = hold(std::move(self));
    // The held object is only borrowed here: no reference count changes without the GIL.
    return [ref](LogLevel level, const std::string &line) {
        // The static_cast holds because ref was made by hold just above, which builds a PyHeld
        // each time.
        log_line(static_cast<const PyHeld &>(*ref).obj, level, line);
    };
}

// Moves the reference into the holder, so a temporary passed in changes no Python count. Passing a
// named object copies it first, and that copy needs the GIL.
cache::HostRef hold(py::object o) { return std::make_shared<PyHeld>(std::move(o)); }

// Returns a new reference, so the GIL must be held. An empty ref, or a host value that is not a
// PyHeld, comes back as None, which is how an optional argument left empty in C++ reaches Python
// as None.
py::object held(const cache::HostRef &ref) {
    auto *h = dynamic_cast<const PyHeld *>(ref.get());
    return h ? h->obj : py::none();
}

// Encodes to UTF-8 but lets lone surrogates through: U+D800 becomes the bytes ED A0 80, where the
// strict encoder would raise. surrogate_str is the way back, and the two must keep the same error
// handler for text to survive the round trip.
std::string surrogate_text(py::handle str) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    // The size is passed along with the pointer, so a NUL character inside the text does not cut
    // it short.
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// Accepts the three-byte surrogate forms that surrogate_text writes. Other malformed UTF-8 still
// raises UnicodeDecodeError.
py::str surrogate_str(const std::string &text) {
    PyObject *s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// The answers double as method names on the Python logger, since log_line passes them to attr, so
// they must stay spelled as that logger spells them.
const char *level_name(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::warning:
            return "warning";
        case LogLevel::error:
            return "error";
    }
    // Reached by a value outside the four enumerators, which is then logged as an error.
    return "error";
}

// ---- the report object --------------------------------------------------------

PyReportObject::~PyReportObject() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

void PyReportObject::log(LogLevel level, const std::string &line) { log_line(self_, level, line); }

std::vector<cache::Ordered> PyReportObject::sections_in_order() {
    return call_python([&] { return by_order(self_.attr("section_order")); });
}

// A section without an entry gives an empty list through the {} default, not an error.
std::vector<cache::Ordered> PyReportObject::subsections_in_order(const cache::HostRef &section) {
    return call_python([&] { return by_order(self_.attr("subsection_order").attr("get")(held(section), py::dict())); });
}

std::optional<std::string> PyReportObject::section_order_of(const cache::HostRef &section) {
    return call_python([&] { return order_text(self_.attr("section_order").attr("get")(held(section))); });
}

std::optional<std::string> PyReportObject::subsection_order_of(const cache::HostRef &section,
                                                               const cache::HostRef &subsection) {
    return call_python([&] {
        // The empty dict default keeps the second get valid for an unknown section, so both a
        // missing section and a missing subsection end as no order.
        py::object subsections = self_.attr("subsection_order").attr("get")(held(section), py::dict());
        return order_text(subsections.attr("get")(held(subsection)));
    });
}

std::string PyReportObject::sanitize_filename(const cache::HostRef &name) {
    return call_python([&] { return text_of(self_.attr("_sanitize_filename")(held(name))); });
}

// Reads which kinds of visual the template of one subsection asks for. The third switch covers two
// flags: a template with requires_diagram false and requires_flow true still turns it on.
cache::KindSwitches PyReportObject::template_switches(const cache::HostRef &section, const cache::HostRef &subsection) {
    return call_python([&]() -> cache::KindSwitches {
        py::object templates = self_.attr("templates").attr("get")(held(section), py::dict());
        py::object tmpl = templates.attr("get")(held(subsection));
        // A missing template arrives here as None, fails this test like anything else that is not
        // a SectionConfig, and switches all three kinds off.
        if (!py::isinstance(tmpl, package().attr("SectionConfig"))) return {false, false, false};
        return {truthy(tmpl.attr("requires_chart")), truthy(tmpl.attr("requires_table")),
                truthy(tmpl.attr("requires_diagram")) || truthy(tmpl.attr("requires_flow"))};
    });
}

std::string PyReportObject::cache_folder(const cache::HostRef &cache_paths) {
    return call_python([&] { return path_text(held(cache_paths)[py::str("cache_dir")]); });
}

void PyReportObject::print_trace(const std::exception_ptr &error) {
    // The qualified name is needed: inside the class, plain print_trace finds this member first
    // and hides the namespace function.
    call_python([&] { plancraft::bind::print_trace(error); });
}

void PyReportObject::stop_if_cancelled() { stop_if_job_cancelled(); }

namespace {

// A renderer's answer: the image's path when it is set and exists.
std::optional<std::string> made_image(const py::object &image) {
    // Tested before the path check because os.path.exists raises TypeError on None.
    if (!truthy(image)) return std::nullopt;
    // A renderer can answer with a path and yet have left no file there. Such an answer counts as
    // no image.
    if (!common::py_util::import_cached("os").attr("path").attr("exists")(image).cast<bool>()) return std::nullopt;
    return text_of(image);
}

}  // namespace

// Answers the output folder as text, after passing it to safe_makedirs. An unset output_dir is a
// TypeError; a str or a path object is accepted, since fspath turns both into plain path text.
std::string PyReportObject::document_folder() {
    return call_python([&] {
        py::object output_dir = self_.attr("output_dir");
        if (output_dir.is_none()) throw common::TypeError("output_dir is not set");
        py::object doc_dir = common::py_util::import_cached("os").attr("fspath")(output_dir);
        package().attr("BaseServiceClient").attr("safe_makedirs")(doc_dir);
        return text_of(doc_dir);
    });
}

std::string PyReportObject::next_sequence(const cache::HostRef &cache_paths, const std::string &key) {
    return call_python([&] { return text_of(self_.attr("_get_next_sequence")(held(cache_paths), py::str(key))); });
}

std::string PyReportObject::generate_filename(const cache::HostRef &section, const cache::HostRef &subsection,
                                              const std::string &file_type, const std::string &sequence) {
    return call_python([&] {
        return text_of(
            self_.attr("_generate_filename")(held(section), held(subsection), py::str(file_type), py::str(sequence)));
    });
}

// Builds a dict in field order, optionally passes it through the report object's own
// _sanitize_for_json, and converts the result back to a C++ value. A field whose host is set uses
// that object and its value is ignored. If a key comes twice, the later field wins.
common::Value PyReportObject::json_record(const std::vector<cache::RecordField> &fields, bool sanitize) {
    return call_python([&] {
        py::dict record;
        for (const auto &f : fields)
            record[py::str(f.key)] = f.host ? held(f.host) : common::py_value::to_python(f.value);
        py::object out = sanitize ? self_.attr("_sanitize_for_json")(record) : py::object(record);
        return common::py_value::to_value(out);
    });
}

std::optional<std::string> PyReportObject::create_chart(const cache::HostRef &data, const cache::HostRef &cache_paths,
                                                        const std::string &prefix) {
    return call_python([&] {
        py::object chart = held(data);
        py::object image = self_.attr("create_chart")(py::arg("data") = chart,
                                                      py::arg("chart_type") = chart.attr("get")("type", "bar"),
                                                      py::arg("output_dir") = held(cache_paths)[py::str("cache_dir")],
                                                      py::arg("timestamp") = "", py::arg("prefix") = py::str(prefix));
        return made_image(image);
    });
}

std::optional<std::string> PyReportObject::create_diagram(const cache::HostRef &data, const cache::HostRef &cache_paths,
                                                          const std::string &prefix) {
    return call_python([&] {
        py::object image = self_.attr("create_diagram")(py::arg("data") = held(data),
                                                        py::arg("output_dir") = held(cache_paths)[py::str("cache_dir")],
                                                        py::arg("timestamp") = "", py::arg("prefix") = py::str(prefix));
        return made_image(image);
    });
}

// The path goes through path_str and the type through py::str, which demands valid UTF-8, so the
// two are not interchangeable for file names. Data without "mermaid_code" raises KeyError before
// the renderer is called.
std::optional<std::string> PyReportObject::create_mermaid_diagram(const cache::HostRef &data,
                                                                  const std::string &output_path,
                                                                  const std::string &diagram_type) {
    return call_python([&] {
        py::object code = held(data)[py::str("mermaid_code")];
        py::object image = self_.attr("create_mermaid_diagram")(py::arg("mermaid_code") = code,
                                                                py::arg("output_path") = path_str(output_path),
                                                                py::arg("diagram_type") = py::str(diagram_type));
        return made_image(image);
    });
}

// ---- records of the caller ------------------------------------------------------

PyDictRecord::~PyDictRecord() {
    py::gil_scoped_acquire gil;
    dict_ = py::object();
}

bool PyDictRecord::has(const char *field) {
    return call_python([&] { return dict_.contains(py::str(field)); });
}

// A missing field raises KeyError; has is the way to ask first.
cache::HostRef PyDictRecord::get(const char *field) {
    return call_python([&] { return hold(dict_[py::str(field)]); });
}

namespace {

// A CSV cell as the csv module writes it: text as it is, None empty, True and
// False as words, anything else its str() (integers in decimal).
std::string cell_text(py::handle cell) {
    if (cell.is_none()) return "";
    if (PyBool_Check(cell.ptr())) return cell.ptr() == Py_True ? "True" : "False";
    return text_of(cell);
}

// Takes any iterable as a row. A row given as a plain string is split into one cell per character.
cache::CsvRecord csv_record(py::handle row) {
    cache::CsvRecord record;
    for (auto cell : py::iter(row)) record.push_back(cell_text(cell));
    return record;
}

}  // namespace

// The header is the first record, so the result has one more record than the table has rows, and a
// table without rows still gives one. Headers ["a", "b"] with rows [[1, None]] become {"a", "b"}
// and {"1", ""}.
std::vector<cache::CsvRecord> PyDictRecord::table_rows(const char *field) {
    return call_python([&] {
        py::object table = dict_[py::str(field)];
        std::vector<cache::CsvRecord> records;
        records.push_back(csv_record(table[py::str("headers")]));
        for (auto row : py::iter(table[py::str("rows")])) records.push_back(csv_record(row));
        return records;
    });
}

void PyDictRecord::set(const char *field, const common::Value &value) {
    call_python([&] { dict_[py::str(field)] = common::py_value::to_python(value); });
}

// pop is called without a default, so removing a field that is not there raises KeyError.
void PyDictRecord::remove(const char *field) {
    call_python([&] { dict_.attr("pop")(py::str(field)); });
}

// ---- the usage tracker ------------------------------------------------------------

namespace {

// The key must already exist, because the old amount is read first. record is passed by value, but
// that copies a reference and not the dict, so the caller's dict receives the new sum.
void add_to(py::dict record, const char *key, const py::object &amount) {
    py::object current = record[key];
    record[key] = current + amount;
}

}  // namespace

// tracker has been moved from by the time usage_ is set, so usage_ reads the member tracker_,
// which must therefore be declared before it. The ledger's methods do not take the GIL; the caller
// must hold it throughout.
PyUsageLedger::PyUsageLedger(py::object tracker) : tracker_(std::move(tracker)), usage_(tracker_.attr("usage_data")) {}

py::dict PyUsageLedger::by_model() { return usage_["usage_by_model"]; }

// A null model_key adds to the overall totals, otherwise to that model's record, which open_model
// must have created. With 120 prompt and 30 completion tokens the total grows by 150 and api_calls
// by 1.
void PyUsageLedger::add_counts(const std::string *model_key, const llm::CallUsage &call) {
    // Wrapping an entry that is already a dict shares it instead of copying it, so the sums land
    // in the tracker's own data.
    py::dict record = model_key ? py::dict(by_model()[py::str(*model_key)]) : usage_;
    py::int_ prompt(call.prompt_tokens), completion(call.completion_tokens);
    add_to(record, "prompt_tokens", prompt);
    add_to(record, "completion_tokens", completion);
    add_to(record, "total_tokens", prompt + completion);
    add_to(record, "api_calls", py::int_(1));
}

bool PyUsageLedger::has_model(const std::string &model_key) { return by_model().contains(py::str(model_key)); }

// Creates the zero entries that add_counts and add_cost read before they add. It overwrites a
// record already there, so has_model should be asked first or the model's counts are lost.
void PyUsageLedger::open_model(const std::string &model_key) {
    py::dict record;
    record["prompt_tokens"] = 0;
    record["completion_tokens"] = 0;
    record["total_tokens"] = 0;
    record["api_calls"] = 0;
    record["cost"] = 0.0;
    by_model()[py::str(model_key)] = record;
}

// The cost is calculated once and added to both the overall total and the model, so the two grow
// by the same amount. The model's record must be open beforehand: the overall total is raised
// first, and a missing record raises only after that.
void PyUsageLedger::add_cost(const std::string &model_key, const llm::CallUsage &call) {
    py::object cost = tracker_.attr("calculate_cost")(py::str(call.provider), py::str(call.model),
                                                      py::int_(call.prompt_tokens), py::int_(call.completion_tokens));
    add_to(usage_, "total_cost", cost);
    add_to(py::dict(by_model()[py::str(model_key)]), "cost", cost);
}

// ---- the record cache ------------------------------------------------------------

PyRecordCache::~PyRecordCache() {
    py::gil_scoped_acquire gil;
    self_ = data_ = paths_ = py::object();
}

bool PyRecordCache::has(const char *key) {
    return call_python([&] { return data_.contains(py::str(key)); });
}

std::string PyRecordCache::path_of(const char *key) {
    return call_python([&] { return path_text(paths_[py::str(key)]); });
}

// Sanitizing comes before the conversion, so to_value sees what _sanitize_for_json answers and not
// the raw cached object. record_of does the same for a value that is not looked up in the cache.
common::Value PyRecordCache::record(const char *key) {
    return call_python(
        [&] { return common::py_value::to_value(self_.attr("_sanitize_for_json")(data_[py::str(key)])); });
}

common::Value PyRecordCache::record_of(const HostRef &value) {
    return call_python([&] { return common::py_value::to_value(self_.attr("_sanitize_for_json")(held(value))); });
}

// Lists the entries in the mapping's order. Names are made str first, so the key 3 is named "3",
// while the values stay live Python objects.
std::vector<cache::NamedEntry> PyRecordCache::entries(const char *key) {
    return call_python([&] {
        std::vector<cache::NamedEntry> out;
        for (auto item : data_[py::str(key)].attr("items")())
            out.push_back({path_bytes(py::str(item[py::int_(0)])), hold(item[py::int_(1)])});
        return out;
    });
}

void PyRecordCache::save_current_figure(const std::string &path) {
    call_python([&] {
        // Imported at each call: the plotting tests put their own module in its place.
        py::object pyplot = py::module_::import("matplotlib.pyplot");
        pyplot.attr("savefig")(path_str(path), py::arg("dpi") = 300, py::arg("bbox_inches") = "tight");
        // pyplot keeps figures open until they are closed. Without this the saved figure would
        // stay current, and later plots could draw onto it.
        pyplot.attr("close")();
    });
}

// ---- the section outline ------------------------------------------------------------

namespace {

// A key that is not a str is never descriptive. Comparing through surrogate_text means a key with
// a lone surrogate gives false instead of an encoding error.
bool is_descriptive_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    std::string k = surrogate_text(key);
    return k == "name" || k == "description" || k == "category" || k == "_metadata";
}

}  // namespace

PyOutline::~PyOutline() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
    section_order_ = py::dict();
    subsection_order_ = py::dict();
    outline_ = py::dict();
}

void PyOutline::log(LogLevel level, const std::string &line) { log_line(self_, level, line); }

// Turns the loaded templates into entries in mapping order. An empty mapping is falsy, so it gives
// nullopt just as None does. Each entry holds the original key object beside any text made from
// it, so a key that is not a str can go back into Python unchanged.
std::optional<std::vector<setup::TemplateEntry>> PyOutline::load_templates() {
    return call_python([&]() -> std::optional<std::vector<setup::TemplateEntry>> {
        py::object raw = self_.attr("load_prompt_templates")(self_.attr("executive_summary"));
        if (!truthy(raw)) return std::nullopt;
        std::vector<setup::TemplateEntry> entries;
        // The keys are copied to a list first, so a change to the mapping during the loop cannot
        // break the iteration.
        for (py::handle key : py::list(raw.attr("keys")())) {
            setup::TemplateEntry entry;
            entry.key = hold(py::reinterpret_borrow<py::object>(key));
            entry.descriptive = is_descriptive_key(key);
            // Descriptive entries carry just the key and the flag; their text and subsections stay
            // unset.
            if (!entry.descriptive) {
                entry.key_text = surrogate_text(py::str(key));
                py::object value = raw[key];
                if (PyDict_Check(value.ptr())) {
                    // Set for a dict even when it is empty, so an empty dict gives an empty list
                    // of subsections, while a value of another type leaves the optional unset.
                    entry.subsections.emplace();
                    for (py::handle sub : py::list(value.attr("keys")()))
                        entry.subsections->emplace_back(hold(py::reinterpret_borrow<py::object>(sub)),
                                                        hold(value[sub]));
                }
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    });
}

// Must run before an outline is filled. Fresh dicts replace the old ones instead of clearing them,
// so an outline handed out earlier keeps its contents.
void PyOutline::start_outline() {
    call_python([&] {
        section_order_ = py::dict();
        subsection_order_ = py::dict();
        outline_ = py::dict();
        // The object and this class now share the same two dicts, so later order_section and
        // add_subsection calls show on the Python object at once. outline_ is not put on the
        // object.
        self_.attr("section_order") = section_order_;
        self_.attr("subsection_order") = subsection_order_;
    });
}

void PyOutline::order_section(const HostRef &section, const std::string &order) {
    call_python([&] { section_order_[held(section)] = py::str(order); });
}

// Gives the section its two inner dicts, which add_subsection looks up. Opening the same section
// again drops the subsections it had.
void PyOutline::open_section(const HostRef &section) {
    call_python([&] {
        subsection_order_[held(section)] = py::dict();
        outline_[held(section)] = py::dict();
    });
}

void PyOutline::add_subsection(const HostRef &section, const HostRef &name, const HostRef &data,
                               const std::string &order) {
    call_python([&] {
        py::object key = held(section), sub = held(name);
        // This is the inner dict itself and not a copy, so the assignment below changes the shared
        // order. A section that was never opened raises KeyError here.
        py::dict orders = subsection_order_[key];
        orders[sub] = py::str(order);
        py::object config = package()
                                .attr("SectionConfig")
                                .attr("from_template")(py::arg("title") = sub, py::arg("template_data") = held(data));
        py::dict configs = outline_[key];
        configs[sub] = config;
    });
}

// Hands out the live dict: subsections added afterwards still appear in it, until start_outline
// puts a new one in its place.
HostRef PyOutline::outline() {
    return call_python([&] { return hold(outline_); });
}

// ---- the gateway ------------------------------------------------------------------

namespace {

// None and the empty string both count as not set.
std::optional<std::string> text_if_set(const py::object &value) {
    if (!truthy(value)) return std::nullopt;
    return surrogate_text(py::str(value));
}

}  // namespace

PyGateway::~PyGateway() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

std::optional<std::string> PyGateway::user_provider() {
    return call_python([&] { return text_if_set(self_.attr("user_provider")); });
}

std::optional<std::string> PyGateway::user_model() {
    return call_python([&] { return text_if_set(self_.attr("user_model")); });
}

HostRef PyGateway::load_config() {
    return call_python([&] { return hold(package().attr("load_config")()); });
}

std::optional<std::string> PyGateway::config_value(const HostRef &config, const std::string &key) {
    return call_python([&]() -> std::optional<std::string> {
        // A fresh object is a default that no stored value can be. It separates a missing key,
        // answered as nullopt, from a key stored with None, answered as the text "None".
        py::object missing = common::py_util::import_cached("builtins").attr("object")();
        py::object value = held(config).attr("get")(surrogate_str(key), missing);
        if (value.is(missing)) return std::nullopt;
        return surrogate_text(py::str(value));
    });
}

std::string PyGateway::prompt_text(const HostRef &prompt) {
    return call_python([&] {
        py::object value = held(prompt);
        // A section's configuration is replaced by its prompt attribute, and None then becomes an
        // empty prompt. Anything else is taken as its str().
        if (py::isinstance(value, package().attr("SectionConfig"))) value = value.attr("prompt");
        if (value.is_none()) return std::string();
        return surrogate_text(py::str(value));
    });
}

// Sends the request to the object's document_llm_client and returns the answer in several forms:
// the raw result, its text as a Python str, and the same text as C++ bytes in counted. Options
// left empty in the call arrive as None.
llm::ModelAnswer PyGateway::generate(const llm::GatewayCall &call, const llm::ModelRequest &request) {
    return call_python([&] {
        py::dict metadata;
        metadata["request_type"] = py::str(request.request_type);
        // job_id and user_id are optional on the object; a missing one is sent as None.
        metadata["job_id"] = py::getattr(self_, "job_id", py::none());
        metadata["username"] = py::getattr(self_, "user_id", py::none());
        metadata["source"] = py::str(request.source);
        py::object client = self_.attr("document_llm_client");
        py::object result = client.attr("generate")(
            py::arg("prompt") = surrogate_str(request.prompt), py::arg("require_json") = held(call.require_json),
            py::arg("json_schema") = held(call.json_schema), py::arg("system_message") = held(call.system_message),
            py::arg("max_retries") = held(call.max_retries), py::arg("provider") = surrogate_str(request.provider),
            py::arg("model") = surrogate_str(request.model), py::arg("temperature") = request.sampling.temperature,
            py::arg("max_tokens") = request.sampling.max_tokens, py::arg("metadata") = metadata);
        llm::ModelAnswer answer;
        answer.is_map = py::isinstance<py::dict>(result);
        // A dict answer is written out as JSON text, since its str() would give Python's notation
        // with single quotes. Any other answer is taken as its str().
        py::str text = answer.is_map ? common::py_value::dumps_unicode(result) : py::str(result);
        answer.counted = surrogate_text(text);
        answer.value = hold(result);
        answer.text = hold(text);
        return answer;
    });
}

void PyGateway::track_usage(const llm::CallUsage &usage) {
    call_python([&] {
        self_.attr("usage_tracker")
            .attr("track_usage")(
                py::arg("provider") = surrogate_str(usage.provider), py::arg("model") = surrogate_str(usage.model),
                py::arg("prompt_tokens") = usage.prompt_tokens, py::arg("completion_tokens") = usage.completion_tokens);
    });
}

HostRef PyGateway::process_json_response(const HostRef &answer, const HostRef &json_schema) {
    return call_python([&] { return hold(self_.attr("_process_json_response")(held(answer), held(json_schema))); });
}

// Takes no GIL itself, so the caller must hold it. An empty ref becomes None, and an empty vector
// gives an empty tuple.
py::tuple call_args(const std::vector<HostRef> &args) {
    py::tuple t(args.size());
    for (size_t i = 0; i < args.size(); ++i) t[i] = held(args[i]);
    return t;
}

bool PyHostValues::truthy(const HostRef &v) {
    // The helper is qualified because this member has the same name and would hide it.
    return call_python([&] { return common::py_util::truthy(held(v)); });
}

bool PyHostValues::is_none(const HostRef &v) {
    return call_python([&] { return held(v).is_none(); });
}

// True for dict and its subclasses. Another mapping type answers false even if it offers get and
// items.
bool PyHostValues::is_map(const HostRef &v) {
    return call_python([&] { return PyDict_Check(held(v).ptr()) != 0; });
}

bool PyHostValues::is_text(const HostRef &v) {
    return call_python([&] { return PyUnicode_Check(held(v).ptr()) != 0; });
}

bool PyHostValues::is_list(const HostRef &v) {
    return call_python([&] { return PyList_Check(held(v).ptr()) != 0; });
}

std::string PyHostValues::text_of(const HostRef &v) {
    return call_python([&] {
        py::object o = held(v);
        // Path-like objects are asked for their path, because their str() need not be one. The int
        // 5 has no __fspath__ and falls through to "5".
        if (!PyUnicode_Check(o.ptr()) && py::hasattr(o, "__fspath__"))
            o = common::py_util::import_cached("os").attr("fspath")(o);
        return common::py_util::carried_utf8_of(PyUnicode_Check(o.ptr()) ? o : py::str(o));
    });
}

std::string PyHostValues::kind_of(const HostRef &v) {
    return call_python([&] { return common::py_util::type_name(held(v)); });
}

// Follows Python's "in": a key for a dict, an element for a list, a substring for a str.
bool PyHostValues::contains(const HostRef &container, const char *key) {
    return call_python([&] {
        int r = PySequence_Contains(held(container).ptr(), common::py_util::carried_str(key).ptr());
        // A negative result is a raised exception, for instance from a value that cannot be
        // searched, and must not be read as "not found".
        if (r < 0) throw py::error_already_set();
        return r == 1;
    });
}

// Subscripts the container, so a missing key raises. get answers None in that case, and find
// answers nullopt.
HostRef PyHostValues::item(const HostRef &container, const char *key) {
    return call_python([&] { return hold(held(container)[common::py_util::carried_str(key)]); });
}

HostRef PyHostValues::get(const HostRef &map, const char *key) {
    return call_python([&] { return hold(held(map).attr("get")(common::py_util::carried_str(key))); });
}

std::optional<HostRef> PyHostValues::find(const HostRef &map, const char *key) {
    return call_python([&]() -> std::optional<HostRef> {
        // A unique default again, so that find can return a stored None as a found value.
        py::object absent = common::py_util::import_cached("builtins").attr("object")();
        py::object v = held(map).attr("get")(common::py_util::carried_str(key), absent);
        if (v.is(absent)) return std::nullopt;
        return hold(v);
    });
}

// The slice v[0:n], which stops at the end: asking for 10 of 3 elements gives 3. For a str it
// counts characters and not bytes, so it cannot cut one in half.
HostRef PyHostValues::head(const HostRef &v, size_t n) {
    return call_python([&] {
        PyObject *s = PySequence_GetSlice(held(v).ptr(), 0, static_cast<Py_ssize_t>(n));
        if (!s) throw py::error_already_set();
        return hold(py::reinterpret_steal<py::object>(s));
    });
}

size_t PyHostValues::length(const HostRef &v) {
    return call_python([&] { return py::len(held(v)); });
}

std::vector<std::pair<HostRef, HostRef>> PyHostValues::items(const HostRef &map) {
    return call_python([&] {
        std::vector<std::pair<HostRef, HostRef>> out;
        for (auto item : held(map).attr("items")()) {
            // No type check happens here, so items() must yield real two-element tuples, as a
            // dict's does.
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            out.emplace_back(hold(pair[0]), hold(pair[1]));
        }
        return out;
    });
}

// Plain iteration: a dict gives its keys and a str its single characters.
std::vector<HostRef> PyHostValues::elements(const HostRef &v) {
    return call_python([&] {
        std::vector<HostRef> out;
        for (py::handle e : held(v)) out.push_back(hold(py::reinterpret_borrow<py::object>(e)));
        return out;
    });
}

common::Value PyHostValues::value_of(const HostRef &v) {
    return call_python([&] { return common::py_value::to_value(held(v)); });
}

// Changes the Python object in place. The key is an object and not text, so keys of other types
// keep their identity.
void PyHostValues::set_item(const HostRef &map, const HostRef &key, const HostRef &value) {
    call_python([&] {
        if (PyObject_SetItem(held(map).ptr(), held(key).ptr(), held(value).ptr()) < 0) throw py::error_already_set();
    });
}

HostRef PyHostValues::none() {
    return call_python([&] { return hold(py::none()); });
}

HostRef PyHostValues::text(const std::string &s) {
    return call_python([&] { return hold(common::py_util::carried_str(s)); });
}

HostRef PyHostValues::integer(int64_t n) {
    return call_python([&] { return hold(py::int_(n)); });
}

HostRef PyHostValues::flag(bool b) {
    return call_python([&] { return hold(py::bool_(b)); });
}

HostRef PyHostValues::real(double x) {
    return call_python([&] { return hold(py::float_(x)); });
}

HostRef PyHostValues::new_list(const std::vector<HostRef> &items) {
    return call_python([&] {
        py::list out;
        for (const auto &i : items) out.append(held(i));
        return hold(out);
    });
}

// Builds a dict in the order of the entries; a repeated key keeps its last value, and an empty ref
// is stored as None.
HostRef PyHostValues::record(const Entries &entries) {
    return call_python([&] {
        py::dict out;
        for (const auto &[key, value] : entries) out[common::py_util::carried_str(key)] = held(value);
        return hold(out);
    });
}

// A shallow copy: setting a key on it leaves the source alone, but nested dicts and lists are
// still shared with it.
HostRef PyHostValues::copy_map(const HostRef &map) {
    return call_python([&] { return hold(common::py_util::import_cached("builtins").attr("dict")(held(map))); });
}

HostRef PyHostValues::from_value(const common::Value &v) {
    return call_python([&] { return hold(common::py_value::to_python(v)); });
}

}  // namespace plancraft::bind
