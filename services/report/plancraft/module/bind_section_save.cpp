// The door of the artifact writer (cache/section_save.hpp):
// ZodOvizDocument._save_section_data, and the clock switch its tests use.
#include "common/py/args.hpp"
#include "common/py/async_bridge.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/cache/section_save.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

bool save_section_data(py::object self, py::object section_data, py::object section_name, py::object subsection_name,
                       py::object cache_paths) {
    cache::SaveArgs args;
    // The names are checked before logged_failure is entered, so a name of the wrong type raises
    // to the caller without the save-failure log line.
    args.section_text = common::py_util::require_str(section_name, "section_name");
    args.subsection_text = common::py_util::require_str(subsection_name, "subsection_name");
    return logged_failure(self, "섹션 데이터 저장 실패: ", [&] {
        // The adapters and held references are made while the GIL is still held, as they wrap
        // Python objects.
        PyReportObject report(self);
        PyDictRecord data(section_data);
        args.section = hold(section_name);
        args.subsection = hold(subsection_name);
        args.cache_paths = hold(cache_paths);
        // The save itself runs without the GIL so that other Python threads can go on. Whatever
        // touches Python through report or data in there must take the GIL back first. Capturing
        // by reference is fine, since the save ends before this call returns.
        return common::py_util::without_gil([&] { return cache::save_section_data(report, data, args); });
    });
}

void register_section_save(py::module_ &m) {
    add_method(
        m, "ZodOvizDocument", "_save_section_data",
        py::cpp_function(&save_section_data, py::name("_save_section_data"), py::arg("self"), py::arg("section_data"),
                         py::arg("section_name"), py::arg("subsection_name"), py::arg("cache_paths")));
    common::py_util::add_hold_clock(m);
}

}  // namespace

PLANCRAFT_BINDING(92, register_section_save);

}  // namespace plancraft::bind
