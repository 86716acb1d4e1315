// The Python face of the office converter: the LibreOfficeManager class on the
// module (get_libreoffice_manager makes it by that name) and the conversion
// routes of text extraction. Every method waits (child processes, pauses,
// the converter's lock), so each runs with the GIL released.
#include <atomic>
#include <chrono>
#include <thread>

#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/module/registry.hpp"
#include "plugins/rag/docmill/processor/extract/conversion_routes.hpp"
#include "plugins/rag/docmill/processor/office_converter.hpp"

namespace docmill::bind {

namespace {

// After the extraction group (120), whose plain HWP route these routes replace.
constexpr int OFFICE_BINDING_ORDER = 125;

using common::py_util::without_gil;
using Manager = docmill::LibreOfficeManager;

// Conversions whose thread has not yet taken the GIL back.
std::atomic<int> &conversions_in_flight() {
    static std::atomic<int> count{0};
    return count;
}

struct InFlight {
    InFlight() { ++conversions_in_flight(); }
    ~InFlight() { --conversions_in_flight(); }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

std::shared_ptr<Manager> make_manager() {
    return without_gil([] { return std::make_shared<Manager>(); });
}

py::tuple convert_to_pdf_py(Manager &self, py::object input_file, py::object timeout) {
    common::py_util::check_arg(input_file, "input_file", common::py_util::ArgKind::str);
    if (PyBool_Check(timeout.ptr()) || !(PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr())))
        common::py_util::raise_arg_type("timeout", "int or float", timeout);
    const std::string path = path_bytes(input_file);
    const double seconds = timeout.cast<double>();
    const std::string text = common::py_util::str_of(timeout);
    const InFlight counted;  // until the GIL is back, after the call
    PdfAnswer answer = without_gil([&] { return self.convert_to_pdf(path, seconds, text); });
    if (!answer.success || !answer.pdf_path) return py::make_tuple(false, py::none());
    return py::make_tuple(true, path_str(*answer.pdf_path));
}

// An uncaught KeyboardInterrupt (Ctrl+C) ends the interpreter by its signal
// after the interpreter's own exit hooks, so std::atexit never runs then: the
// converter folders (copies of users' documents) go from an interpreter hook
// as well. It runs once, with the GIL released while conversion children end
// and while the conversions they served return: their threads take the GIL
// back now, not once the interpreter is torn down, when taking it would end
// them beneath C++ frames. Bounded: a conversion still away afterwards stays
// away (run_conversion) once the interpreter is torn down.
void hook_folder_removal_on_exit() {
    docmill::office_seams().interpreter_finalizing = interpreter_finalizing;
    common::py_util::import_cached("atexit").attr("register")(py::cpp_function(
        [] {
            without_gil([] {
                docmill::remove_office_folders_at_exit();
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (conversions_in_flight().load() > 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            });
        },
        py::name("_remove_office_folders")));
}

void register_office(py::module_ &m) {
    hook_folder_removal_on_exit();
    py::class_<Manager, std::shared_ptr<Manager>>(m, "LibreOfficeManager", py::dynamic_attr())
        .def(py::init(&make_manager))
        .def("convert_to_pdf", &convert_to_pdf_py, py::arg("input_file"), py::arg("timeout") = 120)
        .def("_kill_existing_processes", &Manager::kill_existing_processes, py::call_guard<py::gil_scoped_release>())
        .def("_setup_environment", &Manager::setup_environment, py::call_guard<py::gil_scoped_release>())
        .def("_cleanup_process", &Manager::cleanup_process, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("busy", &Manager::busy, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("process",
                               [](const Manager &self) -> py::object {
                                   std::optional<int> pid = without_gil([&] { return self.process(); });
                                   return pid ? py::object(py::int_(*pid)) : py::object(py::none());
                               })
        .def_property_readonly("_folder", [](const Manager &self) { return path_str(self.folder()); });
    extract::set_conversion_routes(extract::conversion_routes());
}

}  // namespace

DOCMILL_BINDING(OFFICE_BINDING_ORDER, register_office);

}  // namespace docmill::bind
