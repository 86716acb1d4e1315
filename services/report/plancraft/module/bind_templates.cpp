// ZodOvizDocument's template side: load_prompt_templates (a set's file, with
// its fallback to the default set, never raising), _load_section_templates
// (the section outline with two-digit order numbers) and _sanitize_filename.
#include <cstdio>

#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/output/safe_name.hpp"
#include "services/report/plancraft/setup/document_readers.hpp"
#include "services/report/plancraft/setup/template_files.hpp"

namespace plancraft::bind {

namespace {

constexpr const char *CLS = "ZodOvizDocument";

[[noreturn]] void raise_value_error(const std::string &message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

std::string templates_folder() {
    std::string current_dir = py::str(package().attr("current_dir"));
    return common::paths::abspath(common::paths::join(current_dir, "templates"));
}

py::object load_prompt_templates(py::object self, py::object executive_summary, py::object template_obj) {
    std::optional<std::string> template_name = common::py_util::require_optional_str(template_obj, "template");
    py::object logger = self.attr("logger");
    return logged_failure(
        self, "템플릿 로드 실패: ",
        [&]() -> py::object {
            std::string folder = templates_folder();
            logger.attr("debug")("템플릿 디렉토리: " + folder);
            setup::TemplateFileChoice choice = setup::choose_template_file(template_name);
            logger.attr("debug")(choice.named ? "지정된 템플릿 사용: " + choice.requested
                                              : std::string("기본 템플릿 사용: simple"));
            std::string path = common::paths::join(folder, choice.file_name);
            logger.attr("debug")("템플릿 파일 경로: " + path);
            if (choice.unsafe || !common::paths::exists(path)) {
                logger.attr("warning")("요청한 템플릿 파일을 찾을 수 없음: " + path);
                if (choice.requested != setup::DEFAULT_TEMPLATE_SET) {
                    logger.attr("info")("'" + choice.requested + "' 템플릿이 없어 기본 템플릿(simple)을 사용합니다.");
                    path = common::paths::join(folder,
                                               std::string(setup::DEFAULT_TEMPLATE_SET) + setup::TEMPLATE_FILE_SUFFIX);
                    logger.attr("debug")("기본 템플릿 사용: " + path);
                    if (!common::paths::exists(path)) raise_value_error("기본 템플릿 파일도 찾을 수 없습니다: " + path);
                }
            }
            common::Value value = common::py_util::without_gil(
                [&] { return setup::without_descriptive_entries(common::loads(setup::read_utf8_text(path))); });
            logger.attr("debug")("템플릿 로드 완료: " + common::paths::basename(path));
            if (value.is_object()) logger.attr("debug")("메타데이터 제외 후 섹션 수: " + std::to_string(value.size()));
            return common::py_value::to_python(value);
        },
        [](py::error_already_set &) -> py::object { return py::dict(); });
}

bool is_metadata_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    std::string k = py::str(key);
    return k == "name" || k == "description" || k == "category" || k == "_metadata";
}

py::str order_number(size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02zu", n);
    return py::str(buf);
}

py::object load_section_templates(py::object self) {
    return logged_failure(self, Failure("섹션 템플릿 로드 실패: ", true), [&]() -> py::object {
        py::object raw = self.attr("load_prompt_templates")(self.attr("executive_summary"));
        if (!common::py_util::truthy(raw)) raise_value_error("템플릿을 로드할 수 없습니다.");
        py::dict result;
        py::dict section_order, subsection_order;
        self.attr("section_order") = section_order;
        self.attr("subsection_order") = subsection_order;
        py::object section_config = package().attr("SectionConfig");
        size_t section_number = 0;
        for (py::handle key : py::list(raw.attr("keys")())) {
            if (is_metadata_key(key)) continue;
            section_order[key] = order_number(++section_number);
            py::object value = raw[key];
            if (!PyDict_Check(value.ptr())) {
                self.attr("logger").attr("error")(py::str("잘못된 하위 섹션 형식: ") + py::str(key));
                continue;
            }
            py::dict orders, configs;
            subsection_order[key] = orders;
            result[key] = configs;
            size_t sub_number = 0;
            for (py::handle sub : py::list(value.attr("keys")())) {
                orders[sub] = order_number(++sub_number);
                configs[sub] =
                    section_config.attr("from_template")(py::arg("title") = sub, py::arg("template_data") = value[sub]);
            }
        }
        if (section_order.empty() || subsection_order.empty())
            raise_value_error("섹션 순서 정보가 설정되지 않았습니다.");
        return result;
    });
}

py::str sanitize_filename(py::object self, py::object filename) {
    std::string name = common::py_util::require_str(filename, "filename");
    return py::str(output::sanitize_filename(name));
}

void register_templates(py::module_ &m) {
    add_method(m, CLS, "load_prompt_templates",
               py::cpp_function(&load_prompt_templates, py::name("load_prompt_templates"), py::arg("self"),
                                py::arg("executive_summary") = py::none(), py::arg("template") = py::none()));
    add_method(m, CLS, "_load_section_templates",
               py::cpp_function(&load_section_templates, py::name("_load_section_templates"), py::arg("self")));
    add_method(
        m, CLS, "_sanitize_filename",
        py::cpp_function(&sanitize_filename, py::name("_sanitize_filename"), py::arg("self"), py::arg("filename")));
}

}  // namespace

PLANCRAFT_BINDING(60, register_templates);

}  // namespace plancraft::bind
