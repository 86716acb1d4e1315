// The project cache folder (CachePaths) and the artifact name rule:
// _initialize_cache_directories, _get_next_sequence and _get_file_patterns of
// ZodOvizDocument, _generate_filename of ZodOvizContentGenerator.
#include <optional>

#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

// Class that receives the three cache-directory methods; _generate_filename goes to the content
// generator instead.
constexpr const char *DOC = "ZodOvizDocument";

// Creates the folder and returns a dict from record key to full path. Only the directory is made;
// the record files are merely named.
py::dict initialize_cache_directories(py::object self, py::object base_dir) {
    common::py_util::require_str(base_dir, "base_dir");
    return logged_failure(self, "캐시 디렉토리 초기화 실패: ", [&] {
        py::object os = common::py_util::import_cached("os");
        // With exist_ok a folder that is already there is no error, so the method can be called
        // again on the same project.
        os.attr("makedirs")(base_dir, py::arg("exist_ok") = true);
        py::object join = os.attr("path").attr("join");
        py::dict paths;
        for (const auto &record : cache::PROJECT_RECORD_FILES) paths[record.key] = join(base_dir, record.file_name);
        // The folder itself is stored under the key that get_next_sequence looks up. It is set
        // after the loop, so it would win over a record with the same key.
        paths["cache_dir"] = base_dir;
        return paths;
    });
}

py::int_ get_next_sequence(py::object self, py::object cache_paths, py::object section_type_obj) {
    // Checked outside logged_failure, so a wrong section_type raises to the caller instead of
    // falling back to 1.
    std::string section_type = common::py_util::require_str(section_type_obj, "section_type");
    std::optional<int64_t> result = logged_failure(
        self, "시퀀스 생성 실패: ",
        [&]() -> std::optional<int64_t> {
            // Looked up inside the guarded lambda: a missing cache_dir key is treated like any
            // other failure of the sequence step and leads to the fallback.
            py::object dir = cache_paths[py::str("cache_dir")];
            common::py_util::require_str(dir, "cache_dir");
            // The path is taken out of the Python object while the GIL is still held; the call
            // below then works on plain C++ strings only.
            std::string folder = path_bytes(dir);
            return common::py_util::without_gil([&] { return cache::next_sequence_in(folder, section_type); });
        },
        [](py::error_already_set &) -> std::optional<int64_t> { return std::nullopt; });
    // An empty result means the guarded step raised a Python error. Numbering then falls back to
    // 1, and the debug line below is not written.
    if (!result) return py::int_(1);
    self.attr("logger").attr("debug")("다음 시퀀스 번호: " + std::to_string(*result) + " (섹션: " + section_type + ")");
    return py::int_(*result);
}

py::dict get_file_patterns(py::object self, py::object section_name, py::object subsection_name,
                           py::object section_order, py::object subsection_order) {
    // Sanitising goes through the object's own Python method, so a subclass that overrides it also
    // changes these patterns. Both names are sanitised before the order arguments are
    // type-checked.
    std::string safe_section = py::str(self.attr("_sanitize_filename")(section_name));
    std::string safe_subsection = py::str(self.attr("_sanitize_filename")(subsection_name));
    std::string section = common::py_util::require_str(section_order, "section_order");
    std::string subsection = common::py_util::require_str(subsection_order, "subsection_order");
    py::dict patterns;
    // The two order strings come first and the sanitised names second; all four are strings, so
    // the compiler would not notice a swap.
    for (const auto &[kind, pattern] : cache::file_patterns(section, subsection, safe_section, safe_subsection))
        patterns[py::str(kind)] = py::str(pattern);
    return patterns;
}

// Builds the artifact stem from the object's order tables, the sanitised names, the file type and
// the sequence. The sequence must already be a str, whereas get_next_sequence returns an int, so a
// caller has to format it first.
py::str generate_filename(py::object self, py::object section_name, py::object subsection_name, py::object file_type,
                          py::object sequence) {
    common::py_util::require_str(section_name, "section_name");
    common::py_util::require_str(subsection_name, "subsection_name");
    std::string type = common::py_util::require_str(file_type, "file_type");
    std::string seq = common::py_util::require_str(sequence, "sequence");
    // The tables are looked up with the names as given, before sanitising, because a sanitised
    // name might no longer match its key. An unknown section gets "00".
    py::object section_order = self.attr("section_order").attr("get")(section_name, "00");
    // The empty dict default keeps the next lookup valid: for an unknown section, the subsection
    // order becomes "00" as well.
    py::object subsections = self.attr("subsection_order").attr("get")(section_name, py::dict());
    py::object subsection_order = subsections.attr("get")(subsection_name, "00");
    std::string safe_section = py::str(self.attr("_sanitize_filename")(section_name));
    std::string safe_subsection = py::str(self.attr("_sanitize_filename")(subsection_name));
    // The orders come from the object's tables and, unlike the arguments, have not been checked to
    // be str, so text_of turns them into text.
    return py::str(cache::artifact_stem(common::py_util::text_of(section_order),
                                        common::py_util::text_of(subsection_order), safe_section, safe_subsection, type,
                                        seq));
}

void register_cache_paths(py::module_ &m) {
    add_method(m, DOC, "_initialize_cache_directories",
               py::cpp_function(&initialize_cache_directories, py::name("_initialize_cache_directories"),
                                py::arg("self"), py::arg("base_dir")));
    add_method(m, DOC, "_get_next_sequence",
               py::cpp_function(&get_next_sequence, py::name("_get_next_sequence"), py::arg("self"),
                                py::arg("cache_paths"), py::arg("section_type")));
    add_method(
        m, DOC, "_get_file_patterns",
        py::cpp_function(&get_file_patterns, py::name("_get_file_patterns"), py::arg("self"), py::arg("section_name"),
                         py::arg("subsection_name"), py::arg("section_order"), py::arg("subsection_order")));
    add_method(
        m, "ZodOvizContentGenerator", "_generate_filename",
        py::cpp_function(&generate_filename, py::name("_generate_filename"), py::arg("self"), py::arg("section_name"),
                         py::arg("subsection_name"), py::arg("file_type"), py::arg("sequence")));
}

}  // namespace

PLANCRAFT_BINDING(90, register_cache_paths);

}  // namespace plancraft::bind
