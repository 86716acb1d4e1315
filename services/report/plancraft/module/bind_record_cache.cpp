// _save_to_cache: whole records, chart images (the plotting library's current
// figure) and tables written to the caller's paths in one call. Chart and
// table keys name files directly in their folder, so a key that is not one
// plain name is refused through the same failure path.
#include "common/atomic_file.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/translator.hpp"
#include "common/py/value.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

void write_converted(py::object self, py::handle value, py::handle path) {
    common::Value record = common::py_value::to_value(self.attr("_sanitize_for_json")(value));
    common::DumpOptions options;
    options.ensure_ascii = false;
    options.indent = 2;
    std::string text = common::dumps(record, options);
    std::string target = common::py_util::text_of(path);
    common::py_util::without_gil([&] { common::atomic_file::write(target, text); });
}

std::string entry_path(py::handle folder, py::handle key, const char *ext) {
    std::string name = common::py_util::text_of(key);
    if (!common::paths::is_single_component(name))
        throw py::value_error("cache entry key is not a plain file name: " + common::text::repr(name));
    return common::paths::join(common::py_util::text_of(folder), name + ext);
}

void save_to_cache(py::object self, py::object data, py::object cache_paths) {
    logged_failure(self, "캐시 저장 실패: ", [&] {
        for (const char *key : {"business_info", "competitors", "sections"})
            if (data.contains(py::str(key))) write_converted(self, data[py::str(key)], cache_paths[py::str(key)]);
        if (data.contains(py::str("charts"))) {
            py::object pyplot = py::module_::import("matplotlib.pyplot");
            for (auto item : data[py::str("charts")].attr("items")()) {
                std::string path = entry_path(cache_paths[py::str("charts")], item[py::int_(0)], ".png");
                pyplot.attr("savefig")(path, py::arg("dpi") = 300, py::arg("bbox_inches") = "tight");
                pyplot.attr("close")();
            }
        }
        if (data.contains(py::str("tables"))) {
            for (auto item : data[py::str("tables")].attr("items")()) {
                std::string path = entry_path(cache_paths[py::str("tables")], item[py::int_(0)], ".json");
                write_converted(self, item[py::int_(1)], py::str(path));
            }
        }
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
