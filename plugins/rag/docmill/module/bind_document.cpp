// The module's text-unit record `Document(page_content, metadata=None)`: the
// chunks that the page conversions return, and what the chunking reads from
// any object with both fields. A plain record: both fields are writable, and
// the metadata map (a new empty one for None) belongs to the document.
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/module/registry.hpp"

namespace docmill::bind {

namespace {

struct DocumentRecord {
    py::object page_content;
    py::object metadata;
};

}  // namespace

void register_document(py::module_ &m) {
    py::class_<DocumentRecord, std::shared_ptr<DocumentRecord>> cls(m, "Document", py::dynamic_attr(),
                                                                    "A text with its metadata map.");
    cls.def(py::init([](py::object page_content, py::object metadata) {
                if (metadata.is_none()) metadata = py::dict();
                return std::make_shared<DocumentRecord>(DocumentRecord{std::move(page_content), std::move(metadata)});
            }),
            py::arg("page_content"), py::arg("metadata") = py::none());
    cls.def_readwrite("page_content", &DocumentRecord::page_content);
    cls.def_readwrite("metadata", &DocumentRecord::metadata);
    cls.def("__repr__", [](const DocumentRecord &d) {
        return "Document(page_content=" + py::repr(d.page_content).cast<std::string>() +
               ", metadata=" + py::repr(d.metadata).cast<std::string>() + ")";
    });
    cls.def("__eq__", [](const DocumentRecord &a, py::object b) -> py::object {
        if (!py::isinstance<DocumentRecord>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        const auto &o = b.cast<const DocumentRecord &>();
        return py::bool_(a.page_content.equal(o.page_content) && a.metadata.equal(o.metadata));
    });
    cls.attr("__hash__") = py::none();
}

// Bound with the other outside records: after the host's configuration
// lookups (order 2) and, by name, before the warning rule of the same order.
DOCMILL_BINDING(3, register_document);

}  // namespace docmill::bind
