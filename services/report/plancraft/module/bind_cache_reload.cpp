// The doors of the cache reload (cache/reload.hpp): _load_cached_data of
// ZodOvizDocument and _validate_section_files of ZodOvizContentGenerator.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/cache/reload.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::without_gil;
using common::py_value::to_python;

// Builds the Python dict from loaded data: records become top-level keys, and sections nest as
// section, then subsection, then entry. It creates Python objects, so the GIL must be held.
py::dict cached_to_python(const cache::CachedData &data) {
    py::dict out;
    for (const auto &[key, value] : data.records.items()) out[py::str(key)] = to_python(value);
    // With no sections the "sections" key is left out altogether, so a reader must test for it
    // rather than expect an empty dict.
    if (data.sections.empty()) return out;
    py::dict sections;
    for (const auto &section : data.sections) {
        py::dict entries;
        // The keys are the held Python objects themselves, not text rebuilt from them.
        for (const auto &sub : section.subsections) entries[held(sub.subsection)] = to_python(sub.entry);
        sections[held(section.section)] = entries;
    }
    out["sections"] = sections;
    return out;
}

py::dict load_cached_data(py::object self, py::object cache_dir) {
    common::py_util::require_str(cache_dir, "cache_dir");
    // Taken before the GIL is released, since it reads a Python object.
    std::string folder = path_bytes(cache_dir);
    return translated([&] {
        PyReportObject report(self);
        // Only the load runs without the GIL; it is held again when cached_to_python builds the
        // result.
        cache::CachedData data = without_gil([&] { return cache::load_cached_data(report, folder); });
        return cached_to_python(data);
    });
}

bool validate_section_files(py::object self, py::object section_data, py::object cache_paths, py::object section_name,
                            py::object subsection_name) {
    // Joins the two names for the validation step, for example "Market" and "Size" give
    // "Market/Size". The type checks happen here, before any work starts.
    std::string label = common::py_util::require_str(section_name, "section_name") + "/" +
                        common::py_util::require_str(subsection_name, "subsection_name");
    return translated([&] {
        PyReportObject report(self);
        // Wraps the caller's own section_data object, so the validation reaches the record through
        // this adapter.
        PyDictRecord record(section_data);
        // The names are passed on twice: as the original Python objects here, and as plain text in
        // the label.
        cache::HostRef paths = hold(cache_paths), section = hold(section_name), subsection = hold(subsection_name);
        // The reference captures are sound because the call finishes before this frame ends; the
        // wrappers above are created first, while the GIL is held.
        return without_gil(
            [&] { return cache::validate_section_files(report, record, paths, section, subsection, label); });
    });
}

void register_cache_reload(py::module_ &m) {
    add_method(m, "ZodOvizContentGenerator", "_validate_section_files",
               py::cpp_function(&validate_section_files, py::name("_validate_section_files"), py::arg("self"),
                                py::arg("section_data"), py::arg("cache_paths"), py::arg("section_name"),
                                py::arg("subsection_name")));
    add_method(
        m, "ZodOvizDocument", "_load_cached_data",
        py::cpp_function(&load_cached_data, py::name("_load_cached_data"), py::arg("self"), py::arg("cache_dir")));
}

}  // namespace

PLANCRAFT_BINDING(94, register_cache_reload);

}  // namespace plancraft::bind
