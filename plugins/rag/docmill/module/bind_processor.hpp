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

// The one Python object of the processor (made without initialisation when
// none exists yet); attributes the host set on it are read from here. GIL held.
py::object processor_object();

// Rethrows a failure of a Python call made by C++ logic: host interrupts pass
// through untouched (as docmill::Interrupt), ValueError and RuntimeError keep
// their kind, anything else becomes a docmill::ForeignError. Call inside a
// catch block for py::error_already_set.
[[noreturn]] void rethrow_for_logic(py::error_already_set &e);

}  // namespace docmill::bind
