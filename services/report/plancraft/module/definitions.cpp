/*
 * Builds the package's Python classes and functions during the load and stores each in the package
 * under its own name. A class comes from a static row, which gives base, documentation and
 * dataclass flag, joined with the body that the binding groups registered in the core module. A
 * function is taken ready-made from the core module and only gets its module name. The groups must
 * have registered first, and a base class must be defined before its subclasses, because bases are
 * looked up in the package.
 */
#include "services/report/plancraft/module/definitions.hpp"

#include <string_view>

#include "services/report/plancraft/module/load.hpp"
#include "services/report/plancraft/module/registry.hpp"

namespace plancraft::bind {

namespace {

struct ClassRow {
    const char *name;
    const char *base;  // a class defined earlier in the module, "Exception", or nullptr
    const char *doc;
    bool dataclass;
};

// The lookup goes by name, so row order does not matter to it. The order of define_class calls
// does: ChartGenerationError needs ZodOvizError to be in the package already.
constexpr ClassRow CLASSES[] = {
    {"BaseServiceClient", nullptr, "서비스 클라이언트 기본 클래스", false},
    {"RAGServiceClient", "BaseServiceClient", "RAG 서비스 클라이언트 (5600포트)", false},
    {"WebSearchServiceClient", "BaseServiceClient", "웹검색 서비스 클라이언트 (5610포트)", false},
    {"DependencyAnalyzer", nullptr, "섹션 간 의존성 분석기 - 병렬 처리를 위한 독립 그룹 생성", false},
    {"SectionConfig", nullptr, "섹션 설정 정보", true},
    {"DocumentParser", nullptr, "기존 문서를 파싱하여 섹션별로 분리하는 클래스", false},
    {"ZodOvizConfig", nullptr, "사업계획서 설정", false},
    {"ZodOvizError", "Exception", "사업계획서 관련 예외", false},
    {"ChartGenerationError", "ZodOvizError", "차트 생성 실패", false},
    {"DocumentGenerationError", "ZodOvizError", "문서 생성 실패", false},
    {"CacheManager", nullptr, "캐시 관리 클래스", false},
    {"WebSearchService", nullptr, "웹 검색 서비스", false},
    {"ZodOvizDocument", nullptr, "사업계획서 문서 생성 클래스", false},
    {"ZodOvizContentGenerator", "ZodOvizDocument", "보고서 생성 기능 클래스", false},
    {"UsageTracker", nullptr, "사용량 추적 클래스", false},
};

}  // namespace

void define_class(py::module_ &core, py::module_ &pkg, const char *name) {
    const ClassRow *row = nullptr;
    for (const auto &r : CLASSES)
        if (std::string_view(r.name) == name) row = &r;
    // A name without a row stops the load here, before anything is added to the package.
    if (!row) throw std::logic_error(std::string("no class row for ") + name);

    py::tuple bases;
    if (!row->base)
        bases = py::tuple();
    else if (std::string_view(row->base) == "Exception")
        bases = py::make_tuple(py::reinterpret_borrow<py::object>(PyExc_Exception));
    else
        bases = py::make_tuple(pkg.attr(row->base));

    py::dict ns;
    ns["__module__"] = package_name();
    ns["__qualname__"] = name;
    ns["__doc__"] = row->doc;
    // The body is copied last, so an entry such as its own __doc__ replaces the one from the row.
    for (auto item : class_body(core, name)) ns[item.first] = item.second;
    // Calling type(name, bases, ns) does what a class statement does. An empty bases tuple gives a
    // subclass of object.
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type))(name, bases, ns);
    // The decorator finds its fields in the annotations of the class, so the body must bring them
    // along.
    if (row->dataclass) cls = common::py_util::import_cached("dataclasses").attr("dataclass")(cls);
    pkg.attr(name) = cls;
}

void define_function(py::module_ &core, py::module_ &pkg, const char *name) {
    // The documentation text comes with the function from its binding group.
    py::object fn = function(core, name);
    fn.attr("__module__") = package_name();
    pkg.attr(name) = fn;
}

}  // namespace plancraft::bind
