/*
 * Finds a Python graph processor and lets C++ page code call it to extract entities from text. The
 * lookup prefers a processor already present on the host's main module; otherwise it makes one and
 * publishes it there, so that a later lookup reuses it. The adapter it returns turns each Python
 * result into plain counts. Both steps hold the GIL throughout and report ordinary Python errors
 * as data with message and trace, while interrupts and other non-Exception errors are thrown on.
 */
#include "plugins/rag/docmill/module/host_pages.hpp"

#include "common/py/edge.hpp"
#include "common/py/interop.hpp"
#include "plugins/rag/docmill/module/host_python.hpp"

namespace docmill::bind {

using common::py_util::str_of;

namespace {

class PyPageGraph final : public pages::PageGraph {
  public:
    explicit PyPageGraph(py::object processor) : processor_(std::move(processor)) {}
    ~PyPageGraph() override {
        py::gil_scoped_acquire gil;
        processor_ = py::object();
    }
    Answer extract(const std::string &text, const std::string &chunk_id, const std::string &user_id) override {
        py::gil_scoped_acquire gil;
        Answer a;
        try {
            py::object r =
                processor_.attr("extract_entities_and_relationships")(text, chunk_id, py::arg("user_id") = user_id);
            // Only a non-empty dict is counted; {} or None reports its type name instead. A
            // missing key counts as zero, so {"entities": [a, b]} gives 2 entities and 0
            // relationships.
            if (PyDict_Check(r.ptr()) && PyDict_Size(r.ptr()) > 0) {
                auto d = py::reinterpret_borrow<py::dict>(r);
                auto count = [&](const char *key) -> int64_t {
                    return d.contains(key) ? static_cast<int64_t>(py::len(d[key])) : 0;
                };
                a.entities = count("entities");
                a.relationships = count("relationships");
                a.counted = true;
            } else {
                a.type_name = common::py_util::type_name(r);
            }
        } catch (py::error_already_set &e) {
            if (!ordinary_error(e)) common::py_util::throw_host_error(e);
            a.failed = true;
            a.error = str_of(e.value());
            a.trace = error_trace(e);
        }
        return a;
    }

  private:
    py::object processor_;
};

// The host main module's graphrag_processor, else the module's processor,
// published there when the attribute is missing or None.
}  // namespace

pages::GraphLookup page_graph_lookup() {
    py::gil_scoped_acquire gil;
    pages::GraphLookup found;
    try {
        py::dict modules = common::py_util::import_cached("sys").attr("modules");
        // `sys.modules` may have no __main__; None then skips both the search for an existing
        // processor and the publishing below.
        py::object main = modules.contains("__main__") ? py::object(modules["__main__"]) : py::object(py::none());
        py::object existing =
            main.is_none() ? py::object(py::none()) : py::getattr(main, "graphrag_processor", py::none());
        if (!existing.is_none()) {
            found.graph = std::make_unique<PyPageGraph>(existing);
            found.reused = true;
            return found;
        }
        py::object made = core_module().attr("GraphRAGProcessor")();
        if (!main.is_none()) main.attr("graphrag_processor") = made;
        found.graph = std::make_unique<PyPageGraph>(made);
    } catch (py::error_already_set &e) {
        if (!ordinary_error(e)) common::py_util::throw_host_error(e);
        // Clears any graph set before the error, so a failed lookup does not hand one out.
        found.graph.reset();
        found.failed = true;
        found.error = str_of(e.value());
        found.trace = error_trace(e);
    }
    return found;
}

}  // namespace docmill::bind
