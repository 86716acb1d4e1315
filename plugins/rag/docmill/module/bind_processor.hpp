// The Python face of DocumentProcessor, for binding files that add methods to
// the class after bind_processor.cpp has registered it (DOCMILL_BINDING order
// above 100). See processor/document_processor.hpp for the pattern.
#pragma once

#include <memory>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/document_processor.hpp"

namespace docmill::bind {

using ProcessorClass = py::class_<DocumentProcessor, std::shared_ptr<DocumentProcessor>>;

// The registered class, to add methods to.
inline ProcessorClass processor_class(py::module_ &m) {
    return py::reinterpret_borrow<ProcessorClass>(m.attr("DocumentProcessor"));
}

// Whether the processor's `name` method (one recorded by
// record_own_processor_method) is still docmill's own: neither the instance, a
// subclass nor the class has put another in its place. GIL held.
bool processor_method_is_own(py::handle self, const char *name);

}  // namespace docmill::bind
