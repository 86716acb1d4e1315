// _save_to_cache: the door of cache/record_cache.cpp (whole records, chart
// images and tables written to the caller's paths in one call).
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/cache/record_cache.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

void save_to_cache(py::object self, py::object data, py::object cache_paths) {
    logged_failure(self, "캐시 저장 실패: ", [&] {
        PyRecordCache host(self, data, cache_paths);
        common::py_util::without_gil([&] { cache::save_to_cache(host); });
    });
}

void register_record_cache(py::module_ &m) {
    add_method(m, "ZodOvizDocument", "_save_to_cache",
               py::cpp_function(&save_to_cache, py::name("_save_to_cache"), py::arg("self"), py::arg("data"),
                                py::arg("cache_paths")));
}

}  // namespace

PLANCRAFT_BINDING(93, register_record_cache);

}  // namespace plancraft::bind
