// Bindings of the processor facades, the factory, the processing utilities
// and the deprecation wrappers: plain Python classes over the two
// process-wide processors, each fetched (with every module name the calls
// use) at the moment of the call, so nothing is cached between calls and a
// host's replacement of a name counts from the next call on.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/facades/processor_facades.hpp"
#include "plugins/rag/docmill/module/host_fallbacks.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"

namespace docmill::bind {

namespace facade_bind {

namespace fc = docmill::facades;
using common::py_util::call_python;
using common::py_util::carried_utf8_of;

// A facade's forwarded call as the guarded block runs it.
template <class Run>
class CallPort final : public fc::FacadePort {
  public:
    // Run is stored by value, but the lambdas passed in below capture their function's arguments
    // by reference. A port must therefore not outlive the call that made it.
    explicit CallPort(Run run) : run_(std::move(run)) {}
    // The Python result is wrapped by hold_object, so run_facade passes it along as an opaque
    // HostRef; facade_result unwraps it at the end.
    fc::HostRef run() override {
        return call_python([&] { return hold_object(run_()); });
    }

  private:
    Run run_;
};

py::object facade_result(const fc::HostRef &ref) { return held_object(ref); }

// ---- StandardDocumentProcessor ---------------------------------------------------------

void standard_init(py::object self, py::kwargs config) {
    // The configuration is only stored. The methods bound to this class leave their self argument
    // unnamed, so a value in config does not affect how a document is processed.
    self.attr("config") = py::dict(config);
    // Looked up on the core module when the object is constructed. If get_rag_settings raises, the
    // construction fails with it.
    self.attr("settings") = core_module().attr("get_rag_settings")();
}

// The argument checks run before the port exists, so a wrong type raises directly and does not
// pass through the guarded run. user_id may be None, its default.
py::object process_standard_document(py::object, py::object file_path, py::object user_id, py::kwargs options) {
    require_exact_str(file_path, "file_path");
    common::py_util::check_arg(user_id, "user_id", common::py_util::ArgKind::str, true);
    // Nothing runs here yet. The lookup of DocumentProcessor, get_instance and the call itself all
    // happen inside run(), so a failure in any of them is handled by run_facade with the prefix
    // given below.
    CallPort port([&] {
        py::object processor = core_module().attr("DocumentProcessor").attr("get_instance")();
        // Extra keyword arguments go through unchanged; process_document decides whether it
        // accepts them.
        return processor.attr("process_document")(file_path, user_id, **options);
    });
    StandardLog log;
    return facade_result(fc::run_facade(port, log, fc::failure_prefix("StandardDocumentProcessor"),
                                        fc::STANDARD_COMPLETION + carried_utf8_of(file_path)));
}

// ---- GraphRAGDocumentProcessor --------------------------------------------------------

void graph_facade_init(py::object self, py::kwargs config) { self.attr("config") = py::dict(config); }

// Same guarded shape as the standard facade, but a new GraphRAGProcessor is constructed for each
// call where the other asks for a shared instance. The exact-dict check also refuses dict
// subclasses.
py::object process_with_knowledge_graph(py::object, py::object doc_data) {
    require_exact_dict(doc_data, "doc_data");
    CallPort port([&] {
        py::object processor = core_module().attr("GraphRAGProcessor")();
        return graph_document_blocking(processor, doc_data);
    });
    StandardLog log;
    return facade_result(
        fc::run_facade(port, log, fc::failure_prefix("GraphRAGDocumentProcessor"), fc::GRAPH_COMPLETION));
}

// A placeholder: its text argument checked, nothing else.
auto placeholder(const char *param) {
    // The closure keeps the bare pointer, not a copy of the text, so param must live as long as
    // the bound method. The callers pass string literals, which do.
    return [param](py::object, py::object value) -> py::object {
        require_exact_str(value, param);
        return py::none();
    };
}

// ---- DocumentProcessingUtils -------------------------------------------------------------

// The utility's map check of the facade's result, after its completion line.
class UtilsPort final : public fc::FacadePort {
  public:
    // Holds its own references to the arguments, unlike CallPort, whose lambdas borrow them from
    // the calling function.
    UtilsPort(py::object file_path, py::object user_id, py::kwargs options)
        : file_path_(std::move(file_path)), user_id_(std::move(user_id)), options_(std::move(options)) {}
    // Goes the long way round: the factory makes a StandardDocumentProcessor, whose method asks
    // DocumentProcessor for its instance. Each name is looked up again on the core module, so a
    // replacement at any step takes effect. The facade method has a guarded run of its own, nested
    // in this one.
    fc::HostRef run() override {
        return call_python([&] {
            py::object facade = core_module().attr("ProcessorFactory").attr("create_standard_processor")();
            return hold_object(facade.attr("process_standard_document")(file_path_, user_id_, **options_));
        });
    }
    void after_line(const fc::HostRef &result) override {
        call_python([&] {
            py::object r = held_object(result);
            // The check is exact: None and a plain dict pass, while a dict subclass or a list
            // raises TypeError.
            if (!r.is_none() && !PyDict_CheckExact(r.ptr()))
                throw common::TypeError("process_with_standard_processor must return dict or None, not " +
                                        common::py_util::type_name(r));
        });
    }

  private:
    py::object file_path_, user_id_;
    py::kwargs options_;
};

// Only file_path is checked here. A user_id of the wrong type is refused later by
// process_standard_document, and so inside the guarded run.
py::object process_with_standard_processor(py::object file_path, py::object user_id, py::kwargs options) {
    require_exact_str(file_path, "file_path");
    UtilsPort port(file_path, user_id, options);
    StandardLog log;
    return facade_result(fc::run_facade(port, log, fc::failure_prefix("DocumentProcessingUtils"),
                                        fc::UTILS_COMPLETION + carried_utf8_of(file_path)));
}

// A value that is not a str raises instead of returning False. The path is turned into bytes
// first, so the file system can be asked without the GIL.
bool validate_file_path(py::object file_path) {
    require_exact_str(file_path, "file_path");
    std::string path = common::py_util::path_bytes(file_path);
    return common::py_util::without_gil([&] { return fc::is_regular_file_path(path); });
}

// ---- deprecation wrappers -----------------------------------------------------------------

void processor_wrapper_init(py::object self, py::object original_class) {
    self.attr("_original_class") = original_class;
    // None marks the instance as not fetched yet; get_instance fills it on first use.
    self.attr("_instance") = py::none();
}

// The warning is issued on every call, also when the instance is already there. The instance is
// fetched from the original class once and then kept on the wrapper, so a later replacement inside
// that class is not noticed.
py::object processor_wrapper_get_instance(py::object self) {
    warn_deprecated(fc::DEPRECATED_GET_INSTANCE);
    if (self.attr("_instance").is_none()) self.attr("_instance") = self.attr("_original_class").attr("get_instance")();
    return self.attr("_instance");
}

// Passes both arguments on unchecked to the core module's process_document, which is looked up at
// each call.
py::object process_document_deprecated(py::object processor, py::object file_path) {
    warn_deprecated(fc::DEPRECATED_PROCESS_DOCUMENT);
    return core_module().attr("process_document")(processor, file_path);
}

void graph_wrapper_init(py::object self) {
    warn_deprecated(fc::DEPRECATED_GRAPH_CONSTRUCTOR);
    // Only a missing class name leaves the wrapper without a processor; any
    // failure of the construction itself reaches the caller.
    py::object cls = py::getattr(core_module(), "GraphRAGProcessor", py::none());
    // The processor is created once, with the wrapper, and reused by process_document. A None
    // stored here is what later leads to NotImplementedError.
    self.attr("_original_processor") = cls.is_none() ? py::object(py::none()) : cls();
}

py::object graph_wrapper_process_document(py::object self, py::object doc_data) {
    // Checked before the warning, so a call with a wrong argument raises without announcing the
    // deprecation.
    require_exact_dict(doc_data, "doc_data");
    warn_deprecated(fc::DEPRECATED_GRAPH_PROCESS_DOCUMENT);
    py::object processor = self.attr("_original_processor");
    // Tests truth, not just None: a processor object that evaluates as false is also reported as
    // unavailable.
    if (!common::py_util::truthy(processor)) {
        // The Python error must be set before the throw, because error_already_set takes over
        // whatever error is pending.
        PyErr_SetString(PyExc_NotImplementedError, fc::GRAPH_PROCESSOR_UNAVAILABLE);
        throw py::error_already_set();
    }
    return graph_document_blocking(processor, doc_data);
}

void register_processor_facades(py::module_ &m) {
    py::options options;
    // Keeps pybind11 from putting generated signatures into the docstrings. The setting lasts as
    // long as the options object, so it has to stay in scope until the last method is added.
    options.disable_function_signatures();

    py::object standard = new_class(m, "StandardDocumentProcessor", nullptr);
    add_method(standard, "__init__", &standard_init);
    add_method(standard, "process_standard_document", &process_standard_document, py::arg("file_path"),
               py::arg("user_id") = py::none());
    add_method(standard, "extract_text_content", placeholder("file_path"), py::arg("file_path"));
    // Checks content and returns None. strategy is accepted, but it is neither checked nor used.
    add_method(
        standard, "create_document_chunks",
        [](py::object, py::object content, py::object) -> py::object {
            require_exact_str(content, "content");
            return py::none();
        },
        py::arg("content"), py::arg("strategy") = "default");

    py::object graph = new_class(m, "GraphRAGDocumentProcessor", nullptr);
    add_method(graph, "__init__", &graph_facade_init);
    add_method(graph, "process_with_knowledge_graph", &process_with_knowledge_graph, py::arg("doc_data"));
    add_method(graph, "extract_entities", placeholder("content"), py::arg("content"));
    add_method(graph, "extract_relationships", placeholder("content"), py::arg("content"));

    py::object factory = new_class(m, "ProcessorFactory", nullptr);
    // The class is taken from the core module at call time, not from the object created above, so
    // the factory builds whatever the name stands for then. The keyword arguments become the
    // constructor's config.
    add_static(factory, "create_standard_processor",
               [](py::kwargs config) { return core_module().attr("StandardDocumentProcessor")(**config); });
    add_static(factory, "create_graphrag_processor",
               [](py::kwargs config) { return core_module().attr("GraphRAGDocumentProcessor")(**config); });

    py::object utils = new_class(m, "DocumentProcessingUtils", "전역 함수들을 클래스로 정리");
    add_static(utils, "process_with_standard_processor", &process_with_standard_processor, py::arg("file_path"),
               py::arg("user_id") = py::none(), py::doc("기존 전역 process_document 함수 대체"));
    add_static(utils, "validate_file_path", &validate_file_path, py::arg("file_path"), py::doc("파일 경로 검증"));
}

void register_deprecation_wrappers(py::module_ &m) {
    py::options options;
    options.disable_function_signatures();

    py::object processor =
        new_class(m, "DeprecatedDocumentProcessorWrapper", "기존 DocumentProcessor를 위한 Deprecated 래퍼");
    add_method(processor, "__init__", &processor_wrapper_init, py::arg("original_class"));
    add_method(processor, "get_instance", &processor_wrapper_get_instance,
               py::doc("싱글톤 인스턴스 반환 (Deprecated)"));

    // A function of the module, not a method of either wrapper; it takes the processor as an
    // argument.
    m.def("process_document_deprecated", &process_document_deprecated, py::arg("processor"), py::arg("file_path"),
          py::doc("기존 전역 함수 유지 (Deprecated)"));

    py::object graph = new_class(m, "DeprecatedGraphRAGProcessorWrapper", "GraphRAG 호환성 래퍼 클래스 (Deprecated)");
    add_method(graph, "__init__", &graph_wrapper_init);
    add_method(graph, "process_document", &graph_wrapper_process_document, py::arg("doc_data"),
               py::doc("기존 메소드명 유지 (Deprecated)"));
}

}  // namespace facade_bind

void register_facades(py::module_ &m) {
    facade_bind::register_processor_facades(m);
    facade_bind::register_deprecation_wrappers(m);
}

// The module's last definitions, after the fallbacks (890).
DOCMILL_BINDING(895, register_facades);

}  // namespace docmill::bind
