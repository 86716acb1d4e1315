// SectionConfig: the body of the data class (field annotations and defaults in
// declaration order, and its operations). Fields hold the very objects given:
// nothing here converts or copies them.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

// Supplies the annotations, class-level defaults and methods of a Python data class. The FIELDS
// table drives the annotations, the defaults, to_dict and from_template, so a field added there
// reaches all four, with its default decided in default_of. Instances are built by calling the
// class, whose generated constructor runs __post_init__ to fill in a missing keyword list. After
// that the methods read plain attributes, so they see later changes to a section.
constexpr const char *SECTION_CONFIG_CLASS = "SectionConfig";

// Both members point at string literals, which live as long as the program. The annotation is
// stored as text and is not evaluated here.
struct Field {
    const char *name;
    const char *annotation;
};

// Declaration order: the constructor's parameters, equality and to_dict follow it.
constexpr Field FIELDS[] = {
    {"title", "str"},
    {"prompt", "str"},
    {"requires_chart", "bool"},
    {"requires_flow", "bool"},
    {"requires_table", "bool"},
    {"requires_rag", "bool"},
    {"requires_web", "bool"},
    {"requires_hide", "bool"},
    {"requires_competitor_analysis", "bool"},
    {"requires_diagram", "bool"},
    {"section_type", "str"},
    {"search_keywords", "List[str]"},
    {"response_format", "str"},
    {"table_schema", "Dict"},
};

// The default of a field (and the fallback of from_template), or null when required.
py::object default_of(std::string_view name) {
    // A null object is not None: the registration loop tests for it and sets no class value, which
    // is how a data class knows that a field is required.
    if (name == "title" || name == "prompt") return py::object();
    if (name.starts_with("requires_")) return py::bool_(false);
    if (name == "section_type") return py::str("default");
    if (name == "response_format") return py::str("text");
    return py::none();  // search_keywords, table_schema
}

// Accepts two shapes of template. A str becomes the prompt and leaves the other fields at their
// defaults; anything else must offer get(key, default), as a dict does, and is read field by
// field.
py::object from_template(py::object cls, py::object title, py::object template_data) {
    common::py_util::require_str(title, "title");
    if (PyUnicode_Check(template_data.ptr())) return cls(py::arg("title") = title, py::arg("prompt") = template_data);
    py::object get = template_data.attr("get");
    py::dict kwargs;
    kwargs["title"] = title;
    for (const auto &field : FIELDS) {
        std::string_view name = field.name;
        // The title argument wins, so a title entry in the template is not looked at.
        if (name == "title") continue;
        // default_of gives null for prompt, which cannot be passed to a Python call, so "" takes
        // its place. A template of {"prompt": "x"} ends up with section_type "default",
        // requires_chart False and an empty keyword list.
        py::object fallback;
        if (name == "prompt")
            fallback = py::str("");
        else if (name == "search_keywords")
            fallback = py::list();
        else
            fallback = default_of(name);
        // The fallback covers absent keys alone. A key present with the value None passes None on,
        // which post_init later replaces for search_keywords but not for the other fields.
        kwargs[field.name] = get(field.name, fallback);
    }
    // Calling cls and not a fixed class lets a subclass build its own instances.
    return cls(**kwargs);
}

// The class default is None because one list as default would be shared by all instances; here
// each gets its own. An empty list passed by the caller is not None and stays the same object.
void post_init(py::object self) {
    if (self.attr("search_keywords").is_none()) self.attr("search_keywords") = py::list();
}

py::dict to_dict(py::object self) {
    py::dict out;
    // The copy is shallow: changing the keyword list or table schema in the result also changes
    // the section. Attributes outside FIELDS are left out.
    for (const auto &field : FIELDS) out[field.name] = self.attr(field.name);
    return out;
}

// The prompt as text; an ordinary failure gives "" (interrupts pass).
py::str prompt_text(py::object self) {
    try {
        // Read inside the try, so even an object without a prompt attribute gives "" and not an
        // AttributeError.
        py::object prompt = self.attr("prompt");
        if (prompt.is_none()) return py::str("");
        if (PyUnicode_Check(prompt.ptr())) return py::reinterpret_borrow<py::str>(prompt);
        return py::str(prompt);
    } catch (py::error_already_set &e) {
        if (common::py_util::is_interrupt(e)) throw;
        return py::str("");
    }
}

py::str repr(py::object self) {
    py::object prompt = self.attr("prompt");
    // The truth test comes first so that len is not called on None; None and "" both count as 0. A
    // title of A with the prompt abc prints SectionConfig(title='A', prompt_length=3).
    size_t length = common::py_util::truthy(prompt) ? py::len(prompt) : 0;
    return py::str("SectionConfig(title='") + py::str(self.attr("title")) + py::str("', prompt_length=") +
           py::str(py::int_(length)) + py::str(")");
}

void register_section_config(py::module_ &m) {
    py::dict annotations;
    // A dict keeps insertion order, and a data class takes its constructor parameters from the
    // order of its annotations, so reordering FIELDS changes what positional arguments mean.
    for (const auto &field : FIELDS) annotations[field.name] = field.annotation;
    add_class_value(m, SECTION_CONFIG_CLASS, "__annotations__", annotations);
    for (const auto &field : FIELDS)
        if (py::object d = default_of(field.name)) add_class_value(m, SECTION_CONFIG_CLASS, field.name, d);

    add_method(m, SECTION_CONFIG_CLASS, "from_template",
               py::cpp_function(&from_template, py::name("from_template"), py::arg("cls"), py::arg("title"),
                                py::arg("template_data"), py::doc("템플릿 데이터로부터 섹션 설정 생성")),
               MethodKind::class_method);
    add_method(m, SECTION_CONFIG_CLASS, "__post_init__",
               py::cpp_function(&post_init, py::name("__post_init__"), py::arg("self")));
    add_method(m, SECTION_CONFIG_CLASS, "to_dict",
               py::cpp_function(&to_dict, py::name("to_dict"), py::arg("self"),
                                py::doc("SectionConfig 객체를 딕셔너리로 변환 (JSON 직렬화용)")));
    add_method(
        m, SECTION_CONFIG_CLASS, "__str__",
        py::cpp_function(&prompt_text, py::name("__str__"), py::arg("self"), py::doc("문자열 변환 시 prompt 반환")));
    // Goes through str(self) and not prompt_text, so a subclass that overrides __str__ changes
    // this result too, while get_prompt_safe keeps returning the prompt.
    add_method(m, SECTION_CONFIG_CLASS, "__unicode__",
               py::cpp_function([](py::object self) { return py::str(self); }, py::name("__unicode__"), py::arg("self"),
                                py::doc("유니코드 변환을 위한 메서드")));
    add_method(m, SECTION_CONFIG_CLASS, "__repr__",
               py::cpp_function(&repr, py::name("__repr__"), py::arg("self"), py::doc("객체 표현 문자열")));
    add_method(m, SECTION_CONFIG_CLASS, "get_prompt_safe",
               py::cpp_function(&prompt_text, py::name("get_prompt_safe"), py::arg("self"),
                                py::doc("안전한 프롬프트 반환 메서드")));
}

}  // namespace

PLANCRAFT_BINDING(30, register_section_config);

}  // namespace plancraft::bind
