// _load_cached_data: a project cache folder read back into memory, driven by
// the current outline. The folder is listed once; every pattern is matched
// against that one listing (star-only matcher, listing order kept).
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/cache/name_match.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/setup/document_readers.hpp"

namespace plancraft::bind {

namespace {

// Python errors for common's error kinds, so one handler sees them all.
template <class F>
auto as_python(F &&fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const common::Error &e) {
        PyObject *type = dynamic_cast<const common::NotFoundError *>(&e)     ? PyExc_FileNotFoundError
                         : dynamic_cast<const common::PermissionError *>(&e) ? PyExc_PermissionError
                         : dynamic_cast<const common::RecursionError *>(&e)  ? PyExc_RecursionError
                         : dynamic_cast<const common::ValueError *>(&e)      ? PyExc_ValueError
                                                                             : PyExc_OSError;
        PyErr_SetString(type, e.what());
        throw py::error_already_set();
    }
}

common::Value read_json(const std::string &path) {
    return common::py_util::without_gil([&] { return common::loads(setup::read_utf8_text(path)); });
}

// A member of a JSON object file ("member" of a value that is not an object is an error).
py::object member_of(const common::Value &value, const char *member, const std::string &path) {
    if (!value.is_object()) throw common::ValueError("not a JSON object: " + path);
    return value.contains(member) ? common::py_value::to_python(value[member]) : py::object(py::none());
}

std::vector<std::string> matching(const std::vector<std::string> &names, const std::string &pattern) {
    std::vector<std::string> out;
    for (const auto &n : names)
        if (cache::star_match(pattern, n)) out.push_back(n);
    return out;
}

// The listed file with the highest sequence number (the last hyphen piece of
// the name without ".json"), the last listed among equals.
std::string latest_content(const std::vector<std::string> &files) {
    std::string best;
    int64_t best_number = 0;
    bool first = true;
    for (const auto &name : files) {
        std::string stem = name.substr(0, name.size() - 5);
        int64_t number = common::text::parse_int(stem.substr(stem.rfind('-') + 1));
        if (first || number >= best_number) {
            best = name;
            best_number = number;
            first = false;
        }
    }
    return best;
}

// The metadata file whose sequence number (text after the last hyphen, up to
// the first dot) is highest: a newer save's data, never an older one's.
std::string latest_meta(const std::vector<std::string> &files) {
    std::string best;
    int64_t best_number = 0;
    bool first = true;
    for (const auto &name : files) {
        std::string tail = name.substr(name.rfind('-') + 1);
        int64_t number = common::text::parse_int(tail.substr(0, tail.find('.')));
        if (first || number >= best_number) {
            best = name;
            best_number = number;
            first = false;
        }
    }
    return best;
}

bool holds_error(const py::object &value) { return PyDict_Check(value.ptr()) && value.contains("error"); }

py::dict load_cached_data(py::object self, py::object cache_dir_obj) {
    std::string cache_dir = common::py_util::require_str(cache_dir_obj, "cache_dir");
    py::object logger = self.attr("logger");
    try {
        return as_python([&]() -> py::dict {
            py::dict cached;
            for (const char *file : {"000_business_info.json", "000_competitors.json", "000_metadata.json"}) {
                std::string path = common::paths::join(cache_dir, file);
                if (!common::paths::exists(path)) continue;
                common::Value value = read_json(path);
                std::string key(file + 4, std::string_view(file).size() - 4 - 5);
                py::object stored;
                if (key == "business_info") {
                    stored = member_of(value, "business_info", path);
                    if (stored.is_none() && !value.contains("business_info")) stored = py::dict();
                    // A failed analysis is not a result to reuse: the next job analyses again.
                    if (holds_error(stored) || value.contains("error")) {
                        logger.attr("debug")("실패한 분석 결과는 캐시에서 사용하지 않음: " + std::string(file));
                        continue;
                    }
                } else {
                    stored = common::py_value::to_python(value);
                    if (key == "competitors" && holds_error(stored)) {
                        logger.attr("debug")("실패한 분석 결과는 캐시에서 사용하지 않음: " + std::string(file));
                        continue;
                    }
                }
                cached[py::str(key)] = stored;
            }

            std::vector<std::string> names;
            if (common::paths::isdir(cache_dir)) {
                try {
                    for (auto entry : py::module_::import("os").attr("listdir")(cache_dir))
                        names.push_back(common::py_util::text_of(entry));
                } catch (py::error_already_set &e) {
                    if (common::py_util::is_interrupt(e) || !e.matches(PyExc_OSError)) throw;
                }
            }

            py::object by_order = py::module_::import("operator").attr("itemgetter")(1);
            py::object sorted = py::module_::import("builtins").attr("sorted");
            py::dict sections;
            for (auto section_item : sorted(self.attr("section_order").attr("items")(), py::arg("key") = by_order)) {
                py::object section = section_item[py::int_(0)];
                py::dict entries;
                sections[section] = entries;
                py::object subsections = self.attr("subsection_order").attr("get")(section, py::dict());
                std::string safe_section = py::str(self.attr("_sanitize_filename")(section));
                for (auto sub_item : sorted(subsections.attr("items")(), py::arg("key") = by_order)) {
                    py::object subsection = sub_item[py::int_(0)];
                    std::string prefix = common::py_util::text_of(section_item[py::int_(1)]) + "-" +
                                         common::py_util::text_of(sub_item[py::int_(1)]) + "-" + safe_section + "-" +
                                         py::str(self.attr("_sanitize_filename")(subsection)).cast<std::string>();
                    std::vector<std::string> contents = matching(names, prefix + "-content-*.json");
                    if (contents.empty()) continue;
                    std::string content_file = latest_content(contents);
                    try {
                        as_python([&] {
                            py::dict entry;
                            common::Value content = read_json(common::paths::join(cache_dir, content_file));
                            if (!content.is_object()) throw common::ValueError("not a JSON object: " + content_file);
                            entry["content"] = content.contains("content")
                                                   ? common::py_value::to_python(content["content"])
                                                   : py::object(py::str(""));
                            auto stored_member = [&](const char *image_pattern, const char *meta_pattern,
                                                     const char *member) {
                                if (matching(names, prefix + image_pattern).empty()) return;
                                std::vector<std::string> metas = matching(names, prefix + meta_pattern);
                                if (metas.empty()) return;
                                std::string meta = latest_meta(metas);
                                entry[member] =
                                    member_of(read_json(common::paths::join(cache_dir, meta)), member, meta);
                            };
                            stored_member("-chart-*.png", "-chartdata-*.json", "chart_data");
                            stored_member("-table-*.csv", "-tabledata-*.json", "table");
                            entries[subsection] = entry;
                        });
                    } catch (py::error_already_set &e) {
                        if (common::py_util::is_interrupt(e) || !e.matches(PyExc_Exception)) throw;
                        logger.attr("error")("섹션 파일 처리 중 오류: " + common::py_util::str_of(e.value()));
                    }
                }
            }
            if (!sections.empty()) cached["sections"] = sections;
            return cached;
        });
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e) || !e.matches(PyExc_Exception)) throw;
        logger.attr("error")("캐시 데이터 로드 실패: " + common::py_util::str_of(e.value()));
        return py::dict();
    }
}

void register_cache_reload(py::module_ &m) {
    add_method(
        m, "ZodOvizDocument", "_load_cached_data",
        py::cpp_function(&load_cached_data, py::name("_load_cached_data"), py::arg("self"), py::arg("cache_dir")));
}

}  // namespace

PLANCRAFT_BINDING(94, register_cache_reload);

}  // namespace plancraft::bind
