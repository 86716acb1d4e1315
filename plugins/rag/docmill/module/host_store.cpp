#include "plugins/rag/docmill/module/host_store.hpp"

#include "common/py/edge.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"
#include "plugins/rag/docmill/store/global_store.hpp"

namespace docmill::bind {

using common::py_util::call_python;
using common::py_util::text_of;

std::optional<std::string> host_get_var(const std::string &name) {
    return call_python([&]() -> std::optional<std::string> {
        py::object v = core_module().attr("getVarVal")(py::str(name));
        if (v.is_none()) return std::nullopt;
        std::string s = text_of(v);
        if (s.empty()) return std::nullopt;
        return s;
    });
}

PyStoreBinder::~PyStoreBinder() {
    py::gil_scoped_acquire gil;
    self_ = py::object();
}

namespace {

// The module's own get_global_postgresql and init_postgresql: owned for the
// life of the process, set at registration, read under the GIL.
PyObject *g_own_get_global = nullptr;
PyObject *g_own_init = nullptr;
PyObject *g_own_store_get = nullptr;
PyObject *g_own_store_delete = nullptr;

}  // namespace

void record_own_store_functions(py::module_ &m) {
    g_own_get_global = py::object(m.attr("get_global_postgresql")).release().ptr();
    g_own_init = py::object(m.attr("init_postgresql")).release().ptr();
}

void record_own_store_methods(py::handle store_class) {
    // A bound method's function is the one inside the class's instancemethod.
    auto function_of = [&](const char *name) {
        py::object entry = store_class.attr("__dict__")[name];
        PyObject *fn = PyInstanceMethod_Check(entry.ptr()) ? PyInstanceMethod_GET_FUNCTION(entry.ptr()) : entry.ptr();
        Py_INCREF(fn);
        return fn;
    };
    g_own_store_get = function_of("get");
    g_own_store_delete = function_of("delete");
}

store::WrapperPtr own_store_of(py::handle collection) {
    if (!g_own_store_get || !py::isinstance<store::PostgreSQLWrapper>(collection)) return nullptr;
    if (!common::py_util::is_own_method(collection, "get", g_own_store_get) ||
        !common::py_util::is_own_method(collection, "delete", g_own_store_delete))
        return nullptr;
    return collection.cast<store::WrapperPtr>();
}

py::object store_wrapper_object(const store::WrapperPtr &w) {
    // The shared store keeps one Python object, so attributes the host sets on it stay.
    static py::object *keep = nullptr;
    static store::PostgreSQLWrapper *kept_ptr = nullptr;
    if (!w) return py::none();
    if (!keep) keep = new py::object();
    if (!*keep || kept_ptr != w.get()) {
        *keep = py::cast(w);
        kept_ptr = w.get();
    }
    return *keep;
}

// The module's own function is C++: it runs here without entering Python, and
// the pair it would answer is written to the processor. One the host put in
// its place is called.
store::WrapperPtr PyStoreBinder::bind() {
    bool bound = false;
    const bool own = call_python([&] {
        bound = py::hasattr(self_, "client");
        py::object fn = core_module().attr(bound ? "get_global_postgresql" : "init_postgresql");
        return fn.ptr() == (bound ? g_own_get_global : g_own_init);
    });
    if (own) {
        store::WrapperPtr w = bound ? store::get_global_postgresql() : store::init_postgresql(false);
        call_python([&] {
            py::object obj = store_wrapper_object(w);
            self_.attr("client") = obj;
            self_.attr("collection") = obj;
        });
        return w;
    }
    return call_python([&]() -> store::WrapperPtr {
        py::object pair = core_module().attr(bound ? "get_global_postgresql" : "init_postgresql")();
        py::object client = pair[py::int_(0)], collection = pair[py::int_(1)];
        self_.attr("client") = client;
        self_.attr("collection") = collection;
        if (client.is_none() || collection.is_none()) return nullptr;
        return collection.cast<store::WrapperPtr>();
    });
}

}  // namespace docmill::bind
