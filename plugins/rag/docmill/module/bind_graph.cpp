// Bindings of the graph-artifact context: the graph job's input text, the
// search-text normal form and the two context lookups (run without the GIL).
#include "common/errors.hpp"
#include "common/py/args.hpp"
#include "common/py/edge.hpp"
#include "common/py/pybind.hpp"
#include "common/py/value.hpp"
#include "plugins/rag/docmill/graph/context_lookup.hpp"
#include "plugins/rag/docmill/graph/graph_text.hpp"
#include "plugins/rag/docmill/graph/job_input_text.hpp"
#include "plugins/rag/docmill/module/registry.hpp"

namespace docmill::bind {

namespace {

using common::Value;
using common::py_value::to_python;
namespace gr = docmill::graph;

bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A host value in the shapes the flattening reads: text, maps (dict and its
// subclasses), lists, None, flags and numbers keep their kind; any other value
// arrives as its str(), or as None when it is empty, which is all the
// flattening takes of it. Integers beyond 64 bits travel as their digits.
Value content_value(py::handle obj, int depth = 0) {
    if (depth > common::NESTING_DEPTH_MAX) throw common::RecursionError("maximum recursion depth exceeded");
    PyObject *o = obj.ptr();
    if (o == Py_None) return nullptr;
    if (PyBool_Check(o)) return o == Py_True;
    if (PyUnicode_Check(o)) return common::py_util::utf8_of(obj);
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return static_cast<int64_t>(v);
        PyErr_Clear();
        return common::py_util::str_of(obj);
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyDict_Check(o)) {
        Value out = Value::object();
        for (auto item : py::reinterpret_borrow<py::dict>(obj))
            out[common::py_util::str_of(item.first)] = content_value(item.second, depth + 1);
        return out;
    }
    if (PyList_Check(o)) {
        Value out = Value::array();
        for (py::handle item : py::reinterpret_borrow<py::list>(obj)) out.push_back(content_value(item, depth + 1));
        return out;
    }
    if (!truth(obj)) return nullptr;
    return common::py_util::str_of(obj);
}

std::string normalize_content_py(py::handle text_content) {
    Value v = content_value(text_content);
    py::gil_scoped_release nogil;
    return gr::normalize_rerirova_content(v);
}

std::string normalize_search_text_py(py::handle value) {
    if (!truth(value)) return {};
    std::string s = PyUnicode_Check(value.ptr()) ? common::py_util::utf8_of(value) : common::py_util::str_of(value);
    return gr::normalize_search_text(s);
}

py::list records(const std::vector<Value> &values) {
    py::list out;
    // Artifacts keep their lone-surrogate escapes (json.loads does).
    for (const Value &v : values) out.append(common::py_value::to_python_keeping_surrogates(v));
    return out;
}

py::list load_contexts_py(py::handle query, py::handle source_filename, py::handle user_id, py::handle max_results) {
    using namespace common::py_util;
    std::string q = require_str(query, "query");
    std::optional<std::string> source = require_optional_str(source_filename, "source_filename");
    std::optional<std::string> user = require_optional_str(user_id, "user_id");
    int64_t max = require_int(max_results, "max_results");
    std::vector<Value> found;
    {
        py::gil_scoped_release nogil;
        found = gr::load_rerirova_contexts(q, source, user, max, gr::default_lookup_sources());
    }
    return records(found);
}

py::list load_corpus_context_py(py::handle query, py::handle user_id) {
    using namespace common::py_util;
    std::string q = require_str(query, "query");
    std::optional<std::string> user = require_optional_str(user_id, "user_id");
    std::vector<Value> found;
    {
        py::gil_scoped_release nogil;
        found = gr::load_rerirova_corpus_context(q, user, gr::default_lookup_sources());
    }
    return records(found);
}

void register_graph(py::module_ &m) {
    m.def("_normalize_rerirova_content", &normalize_content_py, py::arg("text_content"));
    m.def("_normalize_rerirova_search_text", &normalize_search_text_py, py::arg("value"));
    m.def("_load_rerirova_contexts", &load_contexts_py, py::arg("query"), py::arg("source_filename") = py::none(),
          py::arg("user_id") = py::none(), py::arg("max_results") = 1);
    m.def("_load_rerirova_corpus_context", &load_corpus_context_py, py::arg("query"), py::arg("user_id") = py::none());
}

}  // namespace

DOCMILL_BINDING(160, register_graph);

}  // namespace docmill::bind
