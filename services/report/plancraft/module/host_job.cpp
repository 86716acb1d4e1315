/*
 * Carries out the steps of a report job on a Python report object. Plain methods go through call,
 * coroutine methods through await_call and await_made, which need a call context for their loop.
 * Answers mostly stay held Python objects that are handed on to later steps, and become strings,
 * flags or numbers where the C++ side has to decide on them. The path in deck_ links three steps:
 * create_document records the deck its build made, and save or, failing that, the destructor
 * removes it.
 */
#include "services/report/plancraft/module/host_job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/errors.hpp"
#include "common/file_identity.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/stdout.hpp"
#include "common/py/translator.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/host_output.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/host_section.hpp"
#include "services/report/plancraft/module/job_stop.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

using common::py_util::call_python;
using common::py_util::carried_str;
using common::py_util::import_cached;
using pipeline::HostRef;

PyJobHost::PyJobHost(py::object self) : self_(hold(std::move(self))) {}

// Covers a job that ends without reaching save. The empty path means no saved document to compare
// with, so a deck still recorded is removed.
PyJobHost::~PyJobHost() { drop_deck(""); }

void PyJobHost::drop_deck(const std::string &saved) {
    // deck_ is empty when no deck was recorded or when it has been dealt with already, so repeated
    // calls do nothing.
    if (deck_.empty()) return;
    // Only a copy: the document is the saved file, and a rerun builds the deck
    // anew. A deck that is the saved file itself (saved into the cache folder
    // under the deck's own name) stays.
    struct stat deck, document;
    // The files are compared by what stat reports, not by path text, so two spellings of one path
    // or a symbolic link are still recognised. If either stat fails, for instance because a failed
    // save left no document, same is false and the deck is removed.
    bool same = !saved.empty() && ::stat(deck_.c_str(), &deck) == 0 && ::stat(saved.c_str(), &document) == 0 &&
                common::same_file(deck, document);
    // The result is not checked, as a deck that is already gone needs no removing.
    if (!same) ::unlink(deck_.c_str());
    // Cleared even when the deck stays. Otherwise the destructor, which passes an empty path,
    // would later delete the saved document.
    deck_.clear();
}

py::object PyJobHost::self() const { return held(self_); }

HostRef PyJobHost::call(const char *name, const std::vector<HostRef> &args) {
    return call_python([&] { return hold(self().attr(name)(*call_args(args))); });
}

HostRef PyJobHost::await_call(const char *name, const std::vector<HostRef> &args) {
    // The lookup and the call sit in the inner lambda, so await_made can check for a loop before
    // the coroutine is made.
    return call_python([&] { return await_made([&] { return self().attr(name)(*call_args(args)); }); });
}

void PyJobHost::log(LogLevel level, const std::string &line) {
    call_python([&] { self().attr("logger").attr(level_name(level))(carried_str(line)); });
}

void PyJobHost::print(const std::string &line) {
    call_python([&] { common::py_util::print_line(carried_str(line)); });
}

void PyJobHost::print_trace(const std::exception_ptr &error) {
    call_python([&] { plancraft::bind::print_trace(error); });
}

void PyJobHost::stop_if_cancelled() { stop_if_job_cancelled(); }

bool PyJobHost::is_cancellation(const std::exception_ptr &error) {
    return call_python([&] {
        // The carried error is raised again so that it can be matched as a Python exception.
        // Matching follows Python's except rule, so a subclass of CancelledError counts as a
        // cancellation too.
        try {
            common::py_util::raise_original(error);
        } catch (py::error_already_set &e) {
            return e.matches(import_cached("asyncio").attr("CancelledError"));
        }
    });
}

bool PyJobHost::is_failure_result(const HostRef &v) {
    // This is an isinstance test, so instances of a subclass count as failures as well.
    return call_python([&] { return py::isinstance(held(v), section_error_result_type()); });
}

void PyJobHost::set_identity(const std::string &project_hash, const std::string &timestamp, const std::string &job_id) {
    call_python([&] {
        // The local variable hides the method of the same name, even within its own initializer,
        // so the call has to be written with this->.
        py::object self = this->self();
        self.attr("project_hash") = carried_str(project_hash);
        self.attr("timestamp") = carried_str(timestamp);
        self.attr("job_id") = carried_str(job_id);
    });
}

void PyJobHost::start_job_log(const std::string &job_id, const std::string &project_hash, const std::string &log_file) {
    call_python([&] {
        py::object logger = package().attr("_setup_logger")(py::arg("job_id") = carried_str(job_id),
                                                            py::arg("project_hash") = carried_str(project_hash),
                                                            py::arg("log_file") = path_str(log_file));
        // log looks the logger up at each call, so lines written from here on go to the job's own
        // logger. Parsers and analyzers made later receive it too.
        self().attr("logger") = logger;
    });
}

void PyJobHost::set_executive_summary(const HostRef &summary) {
    call_python([&] { self().attr("executive_summary") = held(summary); });
}

HostRef PyJobHost::user_id() {
    // A report object without the attribute is treated like one whose user_id is None.
    return call_python([&] { return hold(py::getattr(self(), "user_id", py::none())); });
}

bool PyJobHost::uses_external_rag() {
    // The client counts as used only if the attribute exists and is truthy; a missing attribute
    // and None both give false.
    return call_python([&] { return common::py_util::truthy(py::getattr(self(), "external_rag_client", py::none())); });
}

bool PyJobHost::uses_external_web() {
    return call_python([&] { return common::py_util::truthy(py::getattr(self(), "external_web_client", py::none())); });
}

std::string PyJobHost::base_cache_dir() {
    return text_of(call_python([&] { return hold(self().attr("base_cache_dir")); }));
}

HostRef PyJobHost::templates() {
    return call_python([&] { return hold(self().attr("templates")); });
}

HostRef PyJobHost::section_order() {
    return call_python([&] { return hold(self().attr("section_order")); });
}

HostRef PyJobHost::subsection_order() {
    return call_python([&] { return hold(self().attr("subsection_order")); });
}

void PyJobHost::set_outline(const HostRef &templates, const HostRef &section_order, const HostRef &subsection_order) {
    call_python([&] {
        // As in set_identity, this-> reaches the method that the local name hides.
        py::object self = this->self();
        self.attr("templates") = held(templates);
        self.attr("section_order") = held(section_order);
        self.attr("subsection_order") = held(subsection_order);
    });
}

HostRef PyJobHost::total_sections() {
    return call_python([&] { return hold(self().attr("total_sections")); });
}

HostRef PyJobHost::completed_sections() {
    return call_python([&] { return hold(self().attr("completed_sections")); });
}

void PyJobHost::set_total_sections(int64_t n) {
    call_python([&] { self().attr("total_sections") = py::int_(n); });
}

void PyJobHost::set_completed_sections(int64_t n) {
    call_python([&] { self().attr("completed_sections") = py::int_(n); });
}

void PyJobHost::set_output_dir(const HostRef &output_dir) {
    call_python([&] { self().attr("output_dir") = held(output_dir); });
}

HostRef PyJobHost::output_format() {
    return call_python([&] { return hold(self().attr("output_format")); });
}

HostRef PyJobHost::project_hash() {
    return call_python([&] { return hold(self().attr("project_hash")); });
}

HostRef PyJobHost::usage_stats() {
    return call_python([&] { return hold(self().attr("usage_tracker").attr("get_usage_stats")()); });
}

HostRef PyJobHost::extract_user_global_prompt(const HostRef &summary) {
    return call("_extract_user_global_prompt", {summary});
}

HostRef PyJobHost::initialize_cache_directories(const std::string &cache_dir) {
    // call accepts held references only, so the C++ string is wrapped before it is passed.
    return call("_initialize_cache_directories", {text(cache_dir)});
}

HostRef PyJobHost::load_cached_data(const std::string &cache_dir) {
    return call("_load_cached_data", {text(cache_dir)});
}

HostRef PyJobHost::analyze_business_info(const HostRef &summary, const HostRef &callback) {
    return await_call("analyze_business_info", {summary, callback});
}

HostRef PyJobHost::analyze_competitors(const HostRef &business_info) {
    return await_call("analyze_competitors", {business_info});
}

HostRef PyJobHost::process_section_with_context(const HostRef &section, const HostRef &subsection, const HostRef &tmpl,
                                                const HostRef &context, const HostRef &cache_paths,
                                                const HostRef &callback, int group_index) {
    // The arguments are passed by position, so their order here has to match the Python method's
    // parameters. The group index is wrapped because the list takes held references.
    return await_call("_process_section_with_context",
                      {section, subsection, tmpl, context, cache_paths, callback, integer(group_index)});
}

bool PyJobHost::save_section_data(const HostRef &result, const HostRef &section, const HostRef &subsection,
                                  const HostRef &cache_paths) {
    // The Python answer is judged by its truth value, not compared with True.
    return truthy(call("_save_section_data", {result, section, subsection, cache_paths}));
}

std::string PyJobHost::sanitize_filename(const HostRef &name) { return text_of(call("_sanitize_filename", {name})); }

void PyJobHost::create_document(const HostRef &sections, const HostRef &business_info, const HostRef &cache_paths) {
    // Reads the deck path from the document, or gives an empty reference if the attribute does not
    // exist. It runs on both sides of the build so that the two values can be compared.
    auto deck_path = [&] {
        return call_python([&] {
            return py::hasattr(self(), "_pptx_generated_path") ? hold(self().attr("_pptx_generated_path")) : HostRef();
        });
    };
    // Must be read before the build overwrites it. Holding the old object also keeps it alive, so
    // its address cannot be reused by the new value and mislead the pointer comparison below.
    HostRef before = deck_path();
    create_document_on(self_, sections, business_info, cache_paths);
    HostRef after = deck_path();
    // The build's own deck is the value it set; one an earlier build left is not this job's.
    call_python([&] {
        // Compares identity, not text: a rebuild to the same path stores a new str with equal
        // content and still counts as this job's deck. If the build left the attribute alone, both
        // pointers are equal and deck_ is not touched. The str check keeps out None and other
        // values that are no path string.
        if (after && (!before || held(after).ptr() != held(before).ptr()) && PyUnicode_Check(held(after).ptr()))
            deck_ = path_bytes(held(after));
    });
}

HostRef PyJobHost::save(const std::string &path) {
    try {
        HostRef saved = save_on(self_, text(path));
        // The path goes along so that drop_deck can spare a deck that is itself the saved
        // document.
        drop_deck(path);
        return saved;
    } catch (...) {
        // A failed save removes the copy as well, since the job will not use it again. The bare
        // throw then passes the original exception on unchanged.
        drop_deck(path);
        throw;
    }
}

common::Value PyJobHost::generate_preview_images(const std::string &path) {
    return value_of(call("_generate_preview_images", {text(path)}));
}

HostRef PyJobHost::await_made(const std::function<py::object()> &make) {
    // Checked before make is used, so that no coroutine is left behind without a loop to await it.
    if (!ctx_) throw common::RuntimeError("the report job awaits outside a bridged call");
    // Filled by the callback, which takes its own reference because the handle it receives is only
    // borrowed.
    HostRef out;
    // A cancelled job arrives here as common::CancelledError.
    common::py_util::await_on_loop(*ctx_, make,
                                   [&](py::handle r) { out = hold(py::reinterpret_borrow<py::object>(r)); });
    return out;
}

// Asks the Python analyzer for the groups and copies their shape, keeping the order of groups and
// of names. For example, [["a", "b"], ["c"]] becomes two vectors, with two names and one name.
std::vector<std::vector<HostRef>> PyJobHost::independent_groups(const HostRef &templates) {
    return call_python([&] {
        py::object analyzer = package().attr("DependencyAnalyzer")(held(templates), self().attr("logger"));
        std::vector<std::vector<HostRef>> plan;
        for (py::handle group : analyzer.attr("create_independent_groups")()) {
            std::vector<HostRef> names;
            // The names remain held Python objects, so later steps can pass back the same keys the
            // templates use.
            for (py::handle name : group) names.push_back(hold(py::reinterpret_borrow<py::object>(name)));
            plan.push_back(std::move(names));
        }
        return plan;
    });
}

HostRef PyJobHost::load_prompt_templates(const HostRef &summary, const HostRef &template_name) {
    return call_python([&] {
        // The summary goes by position and the template by its Python name, which is a reserved
        // word in C++ and so cannot be the parameter's name here.
        return hold(self().attr("load_prompt_templates")(held(summary), py::arg("template") = held(template_name)));
    });
}

HostRef PyJobHost::section_config(const HostRef &title, const HostRef &template_data) {
    return call_python([&] {
        return hold(
            package()
                .attr("SectionConfig")
                .attr("from_template")(py::arg("title") = held(title), py::arg("template_data") = held(template_data)));
    });
}

HostRef PyJobHost::parse_document(const std::string &path) {
    return call_python([&] {
        // A parser is made for each document and given the logger that is current at that moment,
        // so start_job_log should come first if its lines belong in the job's log.
        py::object parser = package().attr("DocumentParser")(py::arg("logger") = self().attr("logger"));
        return hold(parser.attr("parse_document")(carried_str(path)));
    });
}

HostRef PyJobHost::parse_text_content(const std::string &text) {
    return call_python([&] {
        py::object parser = package().attr("DocumentParser")(py::arg("logger") = self().attr("logger"));
        return hold(parser.attr("parse_text_content")(carried_str(text)));
    });
}

std::string PyJobHost::documents_root() {
    return call_python([&] {
        // The settings may be a dict or an object, so the path is read by key or by attribute
        // accordingly. A missing entry raises in both cases.
        py::object settings = package().attr("get_rag_settings")();
        py::object root = PyDict_Check(settings.ptr()) ? py::object(settings[py::str("rag_docs_path")])
                                                       : py::object(settings.attr("rag_docs_path"));
        // fspath turns a path object into its string and raises TypeError for something that is no
        // path, such as None, which would otherwise be hard to trace later.
        root = import_cached("os").attr("fspath")(root);
        // Expands a leading tilde: with the home folder /home/u, "~/docs" becomes "/home/u/docs".
        // Other paths come back unchanged.
        return path_bytes(import_cached("os").attr("path").attr("expanduser")(root));
    });
}

// Calls a progress callback in up to two rounds on the loop, so it needs a call context like the
// other awaiting steps. The first round runs the callable, the second awaits what it returned. A
// plain function returning None is finished after the first round unless detail is set, in which
// case the answer is awaited without asking whether it can be. An async function returns a
// coroutine and takes both rounds.
void PyJobHost::call_progress(const HostRef &callback, const std::vector<HostRef> &args, bool detail) {
    call_python([&] {
        py::object cb = held(callback);
        py::tuple positional = call_args(args);
        // The callable runs on the loop's thread, as the job's own coroutine would call it.
        HostRef answer = await_made([&] {
            // The callback and its arguments are captured by value, so the awaitable owns
            // references to them for as long as the loop holds it.
            return common::py_util::make_immediate([cb, positional]() -> py::object { return cb(*positional); });
        });
        // A stage-form answer that can be awaited is awaited too: an async
        // callable would otherwise never see the job's own points.
        if (detail || import_cached("inspect").attr("isawaitable")(held(answer)).cast<bool>())
            await_made([&] { return held(answer); });
    });
}

}  // namespace plancraft::bind
