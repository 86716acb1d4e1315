// The JSON file helpers of BaseServiceClient (safe_json_load, safe_json_dump)
// and the read-only JSON file cache CacheManager.
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "services/report/plancraft/context/json_files.hpp"
#include "services/report/plancraft/context/web_cache.hpp"
#include "services/report/plancraft/module/host_python.hpp"
#include "services/report/plancraft/module/logged_failure.hpp"
#include "services/report/plancraft/module/registry.hpp"
#include "services/report/plancraft/setup/report_limits.hpp"

namespace plancraft::bind {

namespace {

using common::py_util::require_str;
using common::py_util::str_of;
using common::py_util::without_gil;

// Runs `body`; an ordinary failure gives "<prefix><str(e)>" on `logger` (when
// one is given) and `fallback`.
template <class Body>
py::object logged_or(py::handle logger, const std::string &prefix, py::object fallback, Body &&body) {
    try {
        // translated turns a C++ exception from the body into a Python one, so the single catch
        // below covers both kinds.
        return translated(body);
    } catch (py::error_already_set &e) {
        // What is_ordinary refuses passes through unlogged, and the fallback is not used for it.
        if (!is_ordinary(e)) throw;
        if (!logger.is_none()) logger.attr("error")(prefix + str_of(e.value()));
        return fallback;
    }
}

// The path is checked outside logged_or, so a wrong argument type raises, while a file that cannot
// be read or parsed is logged and gives None.
py::object safe_json_load(py::object file_path, py::object logger) {
    std::string text = require_str(file_path, "file_path");
    std::string path = path_bytes(file_path);
    return logged_or(logger, "JSON 파일 로드 실패: " + text + " - ", py::none(), [&]() -> py::object {
        // Only the file work runs without the GIL; the conversion to Python objects further down
        // needs it.
        auto data = without_gil([&] { return context::read_json_file(path); });
        // A file holding JSON null gives None with no log line. A list, string or number raises
        // the TypeError below, which logged_or logs and also turns into None.
        if (data.is_null()) return py::none();
        if (!data.is_object())
            throw common::TypeError(std::string("expected a JSON object, found ") + context::json_kind(data));
        return common::py_value::to_python(data);
    });
}

py::object safe_json_dump(py::object data, py::object file_path, py::object logger) {
    // Accepts dict, list and their subclasses; a tuple is refused. This raises to the caller,
    // unlike the failures inside logged_or, which give False.
    if (!PyDict_Check(data.ptr()) && !PyList_Check(data.ptr()))
        common::py_util::raise_arg_type("data", "dict or list", data);
    std::string text = require_str(file_path, "file_path");
    std::string path = path_bytes(file_path);
    return logged_or(logger, "JSON 파일 저장 실패: " + text + " - ", py::bool_(false), [&]() -> py::object {
        // Converted in full before the file is touched, so data that cannot be represented leaves
        // an existing file as it was. It needs the GIL, and the write after it does not.
        common::Value value = common::py_value::to_value(data);
        without_gil([&] { context::write_json_file(path, value); });
        return py::bool_(true);
    });
}

// ---- CacheManager -------------------------------------------------------------------

void cache_manager_init(py::object self, py::object cache_dir, py::object expiry, py::object logger) {
    // The checks only validate; the attributes below keep the caller's own objects.
    require_str(cache_dir, "cache_dir");
    common::py_util::require_int(expiry, "expiry");
    self.attr("logger") = common::py_util::truthy(logger)
                              ? logger
                              : common::py_util::import_cached("logging").attr("getLogger")("plancraft_default");
    self.attr("cache_dir") = cache_dir;
    self.attr("expiry") = expiry;
}

std::string get_cache_key(py::object self, py::object data) { return context::cache_key(require_str(data, "data")); }

bool is_cache_valid(py::object self, py::object cache_path) {
    require_str(cache_path, "cache_path");
    std::string path = path_bytes(cache_path);
    // Read from the instance on each call, so a changed expiry applies at once, and checked again
    // because Python code may have replaced it.
    int64_t expiry = common::py_util::require_int(self.attr("expiry"), "expiry");
    // A failure here is raised to the caller as a Python exception and is not logged.
    return translated([&] { return without_gil([&] { return context::local_age_below(path, expiry); }); });
}

// A miss, a stale file and a failed read all give None. Key abc is looked up as abc.json under
// cache_dir.
py::object get_cached_data(py::object self, py::object cache_key) {
    std::string key = require_str(cache_key, "cache_key");
    py::object path =
        common::py_util::import_cached("os").attr("path").attr("join")(self.attr("cache_dir"), py::str(key + ".json"));
    // Asked through the instance, so a subclass's own rule counts. It stands outside logged_or, so
    // an error in the check itself is raised, not logged.
    if (!common::py_util::truthy(self.attr("is_cache_valid")(path))) return py::none();
    std::string file = path_bytes(path);
    return logged_or(self.attr("logger"), "캐시 데이터 로드 실패: ", py::none(), [&]() -> py::object {
        auto data = without_gil([&] { return context::cached_object(file); });
        // The explicit py::object gives both branches of the conditional one type; a file without
        // a usable object gives None without a log line.
        return data ? common::py_value::to_python(*data) : py::object(py::none());
    });
}

void register_json_files(py::module_ &m) {
    using common::py_util::ArgKind;
    // Bound as a static method because the function takes no self; otherwise an instance call
    // would pass the instance as file_path.
    add_method(m, "BaseServiceClient", "safe_json_load",
               py::cpp_function(&safe_json_load, py::name("safe_json_load"), py::arg("file_path"),
                                py::arg("logger") = py::none(), py::doc("안전한 JSON 파일 로드")),
               MethodKind::static_method);
    add_method(m, "BaseServiceClient", "safe_json_dump",
               py::cpp_function(&safe_json_dump, py::name("safe_json_dump"), py::arg("data"), py::arg("file_path"),
                                py::arg("logger") = py::none(), py::doc("안전한 JSON 파일 저장")),
               MethodKind::static_method);
    const char *cls = "CacheManager";
    // Named __init for the pybind11 function and installed as __init__, since self is a plain
    // Python object and not a bound C++ type. The default expiry is converted once, at
    // registration.
    add_method(m, cls, "__init__",
               py::cpp_function(&cache_manager_init, py::name("__init"), py::arg("self"), py::arg("cache_dir"),
                                py::arg("expiry") = CACHE_EXPIRY, py::arg("logger") = py::none()));
    add_method(m, cls, "get_cache_key",
               py::cpp_function(&get_cache_key, py::name("get_cache_key"), py::arg("self"), py::arg("data"),
                                py::doc("캐시 키 생성")));
    add_method(m, cls, "is_cache_valid",
               py::cpp_function(&is_cache_valid, py::name("is_cache_valid"), py::arg("self"), py::arg("cache_path"),
                                py::doc("캐시 유효성 검사")));
    add_method(m, cls, "get_cached_data",
               py::cpp_function(&get_cached_data, py::name("get_cached_data"), py::arg("self"), py::arg("cache_key"),
                                py::doc("캐시된 데이터 조회")));
}

}  // namespace

PLANCRAFT_BINDING(56, register_json_files);

}  // namespace plancraft::bind
