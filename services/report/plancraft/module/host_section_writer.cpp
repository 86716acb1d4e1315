/*
 * Gives the section writer its Python side: it renders context values as prompt text, calls the
 * generator's methods, and picks which client answers a document or web search. The named methods
 * are thin wrappers over call and await_call, and the latter throws until a call context has been
 * set. Attributes are looked up at each use, so a client or method replaced on the object takes
 * effect at the next call. prompt_values stands apart: it touches Python directly, so its caller
 * must hold the GIL.
 */
#include "services/report/plancraft/module/host_section_writer.hpp"

#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "common/py/translator.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/content/section_values.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

using common::py_util::call_python;
using common::py_util::carried_str;
using common::py_util::carried_utf8_of;
using content::HostRef;

namespace {

py::object wr_borrowed(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// Text passes unchanged and other values go through str(), so 7 gives "7" and None gives "None".
std::string wr_text(py::handle o) { return carried_utf8_of(PyUnicode_Check(o.ptr()) ? wr_borrowed(o) : py::str(o)); }

py::dict wr_kwargs(const content::Kwargs &kwargs) {
    py::dict d;
    for (const auto &[name, value] : kwargs) d[py::str(name)] = held(value);
    return d;
}

bool is_section_config_obj(py::handle v) { return py::isinstance(v, package().attr("SectionConfig")); }

// The order of the tests decides the form. A SectionConfig becomes JSON through to_dict, and dicts
// and lists become JSON once sanitized. None has to be caught before wr_text, which would print
// the word. Everything else uses str(), so the tuple (1, 2) gives "(1, 2)", not a JSON list.
std::string render_value(py::handle self, py::handle value) {
    if (is_section_config_obj(value)) return content::json_text(common::py_value::to_value(value.attr("to_dict")()));
    if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()))
        return content::json_text(common::py_value::to_value(self.attr("_sanitize_for_json")(value)));
    if (value.is_none()) return "";
    return wr_text(value);
}

}  // namespace

// Yields one entry per pair, in the order items() gives them. A value that cannot be rendered
// records its failure and the rest still go through, but a key whose str() raises ends the whole
// reading, as it is converted outside the try. The keys 1 and "1" give two entries with the same
// text.
std::vector<content::PromptValue> prompt_values(py::handle self, py::handle context) {
    std::vector<content::PromptValue> out;
    for (py::handle pair : wr_borrowed(context).attr("items")()) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(pair);
        content::PromptValue entry;
        entry.key = wr_text(kv[0]);
        try {
            entry.text = render_value(self, kv[1]);
        } catch (py::error_already_set &e) {
            // SystemExit and KeyboardInterrupt are not subclasses of Exception, so they leave the
            // loop instead of being noted as a bad value.
            if (!e.matches(PyExc_Exception) || common::py_util::is_interrupt(e)) throw;
            entry.failure = common::py_util::str_of(e.value());
        } catch (const common::CancelledError &) {
            // Handlers are tried in order, so this one must stay ahead of std::exception, or a
            // cancellation could be recorded as a value's failure and the work would go on.
            throw;
        } catch (const std::exception &e) {
            entry.failure = e.what();
        }
        out.push_back(std::move(entry));
    }
    return out;
}

PyWriterHost::PyWriterHost(py::object self) : self_(hold(std::move(self))) {}

PyWriterHost::~PyWriterHost() = default;

void PyWriterHost::log(LogLevel level, const std::string &line) {
    call_python([&] { held(self_).attr("logger").attr(level_name(level))(carried_str(line)); });
}

void PyWriterHost::print_trace(const std::exception_ptr &error) {
    call_python([&] { plancraft::bind::print_trace(error); });
}

bool PyWriterHost::is_section_config(const HostRef &v) {
    return call_python([&] { return is_section_config_obj(held(v)); });
}

HostRef PyWriterHost::attr(const HostRef &obj, const char *name) {
    return call_python([&] { return hold(held(obj).attr(name)); });
}

// Works on a shallow copy, so the caller's context keeps its SectionConfig while the copy carries
// the to_dict() form. Only the top-level "template" key is converted.
HostRef PyWriterHost::keyword_context(const HostRef &context) {
    return call_python([&] {
        py::dict safe = common::py_util::import_cached("builtins").attr("dict")(held(context));
        py::str key("template");
        if (safe.contains(key) && is_section_config_obj(safe[key])) safe[key] = safe[key].attr("to_dict")();
        return hold(safe);
    });
}

// Positional arguments and keywords are unpacked as in obj.method(*args, **kwargs), so each name
// must be one the Python method accepts.
HostRef PyWriterHost::call(const HostRef &obj, const char *method, const std::vector<HostRef> &args,
                           const content::Kwargs &kwargs) {
    return call_python([&] { return hold(held(obj).attr(method)(*call_args(args), **wr_kwargs(kwargs))); });
}

HostRef PyWriterHost::await_call(const HostRef &obj, const char *method, const std::vector<HostRef> &args,
                                 const content::Kwargs &kwargs) {
    // Checked before anything is called, so a missing context leaves no coroutine created and
    // unawaited.
    if (!ctx_) throw common::RuntimeError("the section writer awaits outside a bridged call");
    return call_python([&] {
        HostRef out;
        // A cancelled callee arrives as common::CancelledError, which every guard lets through.
        common::py_util::await_on_loop(
            *ctx_, [&] { return held(obj).attr(method)(*call_args(args), **wr_kwargs(kwargs)); },
            [&](py::handle r) { out = hold(wr_borrowed(r)); });
        return out;
    });
}

HostRef PyWriterHost::document_processor() {
    // One hold of the GIL from the test to the store: two subsections running
    // at once never both find it None.
    return call_python([&] {
        py::object self = held(self_);
        py::object rag = self.attr("rag");
        if (rag.is_none()) {
            rag = package().attr("DocumentProcessor")();
            self.attr("rag") = rag;
        }
        return hold(rag);
    });
}

std::string PyWriterHost::summarize(const std::string &text) {
    return call_python([&] { return wr_text(package().attr("summarize_content")(carried_str(text))); });
}

// The values stay host references: whether a flag counts as true is left to the caller. The
// attributes are read in the order written, and the first one missing raises.
content::SearchFields PyWriterHost::search_fields(const HostRef &config) {
    return {attr(config, "requires_web"), attr(config, "requires_rag"), attr(config, "search_keywords"),
            attr(config, "section_type")};
}

HostRef PyWriterHost::load_system_message(const std::string &message_type) {
    return call(self_, "_load_system_message", {text(message_type)}, {});
}

HostRef PyWriterHost::format_prompt(const std::string &text, const HostRef &values) {
    // The parameter hides the inherited text() method, hence this->.
    return call(self_, "_format_prompt", {this->text(text), values}, {});
}

HostRef PyWriterHost::remove_section_headers(const HostRef &content, const HostRef &context) {
    return call(self_, "_remove_section_headers", {content, context}, {});
}

HostRef PyWriterHost::validate_and_improve_content(const std::string &content, const HostRef &context) {
    return await_call(self_, "_validate_and_improve_content", {text(content), context});
}

HostRef PyWriterHost::ai_params() { return call(self_, "_get_ai_params", {}, {}); }

HostRef PyWriterHost::call_ai_api(const std::vector<HostRef> &args, const content::Kwargs &kwargs) {
    return await_call(self_, "call_ai_api", args, kwargs);
}

HostRef PyWriterHost::ollama_rag_results(const std::vector<HostRef> &args, const content::Kwargs &kwargs) {
    return await_call(self_, "get_rag_results_for_ollama", args, kwargs);
}

HostRef PyWriterHost::ollama_web_results(const std::vector<HostRef> &args, const content::Kwargs &kwargs) {
    return await_call(self_, "get_web_search_results_for_ollama", args, kwargs);
}

// The None test must come first, since reading is_available from None would raise. The attribute
// is read, not called.
bool PyWriterHost::client_ready(const HostRef &client) {
    return !is_none(client) && truthy(attr(client, "is_available"));
}

// A ready external client answers alone: its result is returned as it is, even when empty, and its
// errors do not lead to the local search. The document processor is asked for only past that
// point, so none is created while the external client is in use.
HostRef PyWriterHost::search_documents(const std::string &query) {
    HostRef client = attr(self_, "external_rag_client");
    if (client_ready(client))
        return await_call(
            client, "search", {text(query)},
            {{"max_results", integer(5)}, {"user_id", attr(self_, "user_id")}, {"rag_search_scope", text("personal")}});
    HostRef rag = document_processor();
    return await_call(
        rag, "search", {text(query)},
        {{"user_id", attr(self_, "user_id")}, {"temp_settings", none()}, {"rag_search_scope", text("personal")}});
}

// The external client is looked at only when external_first is set. If it is absent or not ready,
// searcher stays null and the object's own web searcher takes over.
HostRef PyWriterHost::search_web(const std::string &query, std::optional<int64_t> max_results, bool external_first) {
    HostRef searcher;
    if (external_first) {
        HostRef client = attr(self_, "external_web_client");
        if (client_ready(client)) searcher = client;
    }
    if (!searcher) searcher = attr(self_, "web");
    // Leaving the keyword out lets the searcher's own default apply, which passing None would
    // override. A limit of 3 becomes search(query, max_results=3).
    if (!max_results) return await_call(searcher, "search", {text(query)});
    return await_call(searcher, "search", {text(query)}, {{"max_results", integer(*max_results)}});
}

}  // namespace plancraft::bind
