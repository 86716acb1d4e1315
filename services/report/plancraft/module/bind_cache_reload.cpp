// _load_cached_data (a project cache folder read back into memory, driven by
// the current outline) and _validate_section_files (one subsection's cached
// files judged and gathered). The folder is listed once per call; every pattern is matched
// against that one listing (star-only matcher, listing order kept).
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/translator.hpp"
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
    } catch (const common::Error &) {
        common::py_util::raise_translated(std::current_exception());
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

struct MetaKind {
    const char *presence;
    const char *meta;
    const char *member;
    std::vector<std::pair<const char *, const char *>> missing;  // field, debug message
    const char *read_failure;
    std::vector<const char *> removed_on_failure;
};

const std::vector<MetaKind> &meta_kinds() {
    static const std::vector<MetaKind> kinds = {
        {"-chart-*.png",
         "-chartdata-*.json",
         "chart_data",
         {{"chart_data", "차트 파일 또는 메타데이터 없음: 재생성 필요"}},
         "차트 메타데이터 로드 실패: ",
         {"chart_data"}},
        {"-table-*.csv",
         "-tabledata-*.json",
         "table",
         {{"table", "테이블 파일 또는 메타데이터 없음: 재생성 필요"}},
         "테이블 데이터 로드 실패: ",
         {"table"}},
        {"-diagram-*.png",
         "-diagramdata-*.json",
         "diagram_data",
         {{"diagram_data", "다이어그램 파일 또는 메타데이터 없음: 재생성 필요"},
          {"sequence_data", "시퀀스 다이어그램 파일 또는 메타데이터 없음: 재생성 필요"},
          {"flowchart_data", "플로우차트 다이어그램 파일 또는 메타데이터 없음: 재생성 필요"},
          {"gantt_data", "간트 다이어그램 파일 또는 메타데이터 없음: 재생성 필요"}},
         "다이어그램 메타데이터 로드 실패: ",
         {"diagram_data", "sequence_data", "flowchart_data", "gantt_data"}},
    };
    return kinds;
}

std::vector<std::string> list_folder(const std::string &folder) {
    std::vector<std::string> names;
    if (!common::paths::isdir(folder)) return names;
    for (auto entry : py::module_::import("os").attr("listdir")(folder))
        names.push_back(common::py_util::text_of(entry));
    return names;
}

bool validate_section_files(py::object self, py::object section_data, py::object cache_paths, py::object section_name,
                            py::object subsection_name) {
    std::string section = common::py_util::require_str(section_name, "section_name");
    std::string subsection = common::py_util::require_str(subsection_name, "subsection_name");
    py::object logger = self.attr("logger");
    const std::string label = section + "/" + subsection;
    try {
        return as_python([&]() -> bool {
            logger.attr("debug")("섹션 파일 검증 시작: " + label);
            py::object section_order = self.attr("section_order").attr("get")(section_name);
            py::object subsection_order =
                self.attr("subsection_order").attr("get")(section_name, py::dict()).attr("get")(subsection_name);
            if (!common::py_util::truthy(section_order) || !common::py_util::truthy(subsection_order)) {
                logger.attr("error")("섹션 순서 정보 없음: " + label);
                return false;
            }
            std::string folder = common::py_util::text_of(cache_paths[py::str("cache_dir")]);
            std::string prefix = common::py_util::text_of(section_order) + "-" +
                                 common::py_util::text_of(subsection_order) + "-" +
                                 py::str(self.attr("_sanitize_filename")(section_name)).cast<std::string>() + "-" +
                                 py::str(self.attr("_sanitize_filename")(subsection_name)).cast<std::string>();
            std::vector<std::string> names = list_folder(folder);
            std::string content_pattern = prefix + "-content-*.json";
            std::vector<std::string> contents = matching(names, content_pattern);
            if (contents.empty()) {
                logger.attr("error")("content.json 파일을 찾을 수 없음: " + content_pattern);
                return false;
            }
            std::string content_path = common::paths::join(folder, latest_meta(contents));
            double mtime = py::module_::import("os").attr("path").attr("getmtime")(content_path).cast<double>();
            if (common::clock::now() - mtime > 86400.0) {
                logger.attr("debug")("캐시 만료: " + content_path);
                return false;
            }
            try {
                common::Value content = read_json(content_path);
                if (!content.is_object()) throw common::ValueError("not a JSON object: " + content_path);
                if (!content.contains("content") || !common::truthy(content["content"])) {
                    logger.attr("error")("content.json에 내용이 없음");
                    return false;
                }
                section_data[py::str("content")] = common::py_value::to_python(content["content"]);
            } catch (const common::Error &e) {
                logger.attr("error")(std::string("content.json 파일 읽기 실패: ") + e.what());
                return false;
            }

            py::object templates = self.attr("templates").attr("get")(section_name, py::dict());
            py::object tmpl = templates.attr("get")(subsection_name);
            bool is_config = py::isinstance(tmpl, package().attr("SectionConfig"));
            const bool switches[] = {
                is_config && common::py_util::truthy(tmpl.attr("requires_chart")),
                is_config && common::py_util::truthy(tmpl.attr("requires_table")),
                is_config && (common::py_util::truthy(tmpl.attr("requires_diagram")) ||
                              common::py_util::truthy(tmpl.attr("requires_flow"))),
            };
            for (size_t i = 0; i < meta_kinds().size(); ++i) {
                if (!switches[i]) continue;
                const MetaKind &kind = meta_kinds()[i];
                std::vector<std::string> present = matching(names, prefix + kind.presence);
                std::vector<std::string> metas = matching(names, prefix + kind.meta);
                if (present.empty() || metas.empty()) {
                    for (const auto &[field, message] : kind.missing)
                        if (section_data.contains(py::str(field))) {
                            logger.attr("debug")(message);
                            section_data.attr("pop")(field);
                        }
                    continue;
                }
                std::string meta_path = common::paths::join(folder, latest_meta(metas));
                try {
                    common::Value meta = read_json(meta_path);
                    if (!meta.is_object()) throw common::ValueError("not a JSON object: " + meta_path);
                    section_data[py::str(kind.member)] = meta.contains(kind.member)
                                                             ? common::py_value::to_python(meta[kind.member])
                                                             : py::object(py::none());
                } catch (const common::Error &e) {
                    logger.attr("error")(std::string(kind.read_failure) + e.what());
                    for (const char *field : kind.removed_on_failure)
                        if (section_data.contains(py::str(field))) section_data.attr("pop")(field);
                }
            }
            logger.attr("debug")("섹션 파일 검증 성공: " + label);
            return true;
        });
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e) || !e.matches(PyExc_Exception)) throw;
        logger.attr("error")("섹션 파일 검증 중 오류 발생: " + common::py_util::str_of(e.value()));
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
        py::module_::import("traceback").attr("print_exception")(e.type(), e.value(), trace);
        return false;
    }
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
