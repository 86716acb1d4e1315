// DependencyAnalyzer: reads the prompts of a template map through Python (a
// record's field, a map's "prompt", joined by " " with Python's own join so
// its errors are the host's), finds and groups the references in C++.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "services/report/plancraft/module/load.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/setup/dependency_analyzer.hpp"

namespace plancraft::bind {

namespace {

// Finds which report sections mention which others and arranges them into groups.
// analyze_dependencies turns self.templates into a dict of section to referenced names;
// create_independent_groups calls it, converts its result to C++ and has group_sections do the
// grouping. Both need the templates that __init__ stores. Python objects are read and built with
// the GIL held, and only the search and the grouping run without it.
constexpr const char *DEPENDENCY_ANALYZER = "DependencyAnalyzer";
// Entry of the template map that is not a section; both methods skip it.
constexpr const char *METADATA_KEY = "_metadata";

bool is_metadata(py::handle key) {
    // The type test comes first, so a key that is not a str is simply not metadata and is never
    // converted to text for the comparison.
    return PyUnicode_Check(key.ptr()) && py::str(key).cast<std::string>() == METADATA_KEY;
}

void analyzer_init(py::object self, py::object templates, py::object logger) {
    common::py_util::check_arg(templates, "templates", common::py_util::ArgKind::dict);
    self.attr("templates") = templates;
    // A falsy logger counts as missing, not just None, and is replaced by the package's logger.
    if (common::py_util::truthy(logger))
        self.attr("logger") = logger;
    else
        self.attr("logger") = common::py_util::import_cached("logging").attr("getLogger")(package_name());
}

py::dict analyze_dependencies(py::object self) {
    py::object templates = self.attr("templates");
    py::object section_config = package().attr("SectionConfig");
    py::dict dependencies;
    for (auto item : templates.attr("items")()) {
        py::object section = item[py::int_(0)];
        if (is_metadata(section)) continue;
        dependencies[section] = py::list();
        py::list prompts;
        for (auto sub : item[py::int_(1)].attr("items")()) {
            py::object tmpl = sub[py::int_(1)];
            // Two template shapes are read, SectionConfig records and dicts. A value of another
            // type adds nothing to the prompts.
            if (py::isinstance(tmpl, section_config))
                prompts.append(tmpl.attr("prompt"));
            else if (PyDict_Check(tmpl.ptr()))
                prompts.append(tmpl.attr("get")("prompt", ""));
        }
        // All prompts of a section are searched as one text. With prompts "a" and "b" that text is
        // "a b"; a section without prompts gives an empty text.
        std::string combined = common::py_util::utf8_of(py::str(" ").attr("join")(prompts));
        std::vector<std::string> refs = common::py_util::without_gil([&] { return setup::find_references(combined); });
        py::list out;
        for (const auto &ref : refs) out.append(py::str(ref));
        dependencies[section] = out;
    }
    return dependencies;
}

py::list create_independent_groups(py::object self) {
    std::vector<std::string> sections;
    // Iterating the dict yields its keys in insertion order, so sections is in template order.
    for (auto key : self.attr("templates"))
        if (!is_metadata(key)) sections.push_back(common::py_util::text_of(key));
    // Called through the Python attribute, so a subclass or instance that replaces
    // analyze_dependencies changes the grouping too.
    py::object dependencies = self.attr("analyze_dependencies")();
    // A vector of pairs keeps the order of the dict, which a hash map would lose.
    std::vector<std::pair<std::string, std::vector<std::string>>> deps;
    for (auto item : dependencies.attr("items")()) {
        std::vector<std::string> refs;
        for (auto ref : item[py::int_(1)]) refs.push_back(common::py_util::text_of(ref));
        deps.emplace_back(common::py_util::text_of(item[py::int_(0)]), std::move(refs));
    }
    setup::SectionGroups grouping = common::py_util::without_gil([&] { return setup::group_sections(sections, deps); });
    // A cycle is no error: it is logged once, and the groups that came back are still returned.
    if (grouping.cycle) self.attr("logger").attr("warning")("Circular dependency detected, using template order");
    py::list groups;
    for (const auto &group : grouping.groups) {
        py::list g;
        for (const auto &name : group) g.append(py::str(name));
        groups.append(g);
    }
    return groups;
}

void register_dependencies(py::module_ &m) {
    // pybind11 treats a function named __init__ as the constructor of a bound C++ type, so the
    // function itself is named __init while the class attribute is __init__.
    add_method(m, DEPENDENCY_ANALYZER, "__init__",
               py::cpp_function(&analyzer_init, py::name("__init"), py::arg("self"), py::arg("templates"),
                                py::arg("logger") = py::none()));
    add_method(m, DEPENDENCY_ANALYZER, "analyze_dependencies",
               py::cpp_function(&analyze_dependencies, py::name("analyze_dependencies"), py::arg("self")));
    add_method(m, DEPENDENCY_ANALYZER, "create_independent_groups",
               py::cpp_function(&create_independent_groups, py::name("create_independent_groups"), py::arg("self")));
}

}  // namespace

PLANCRAFT_BINDING(40, register_dependencies);

}  // namespace plancraft::bind
