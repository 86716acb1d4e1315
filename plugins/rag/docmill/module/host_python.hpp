// What every adapter of docmill's edge shares: the native core module whose
// attributes the host may replace, its logger, paths as the file system's
// bytes, and host values read as record values. The adapters themselves live
// in module/host_<group>.* (models, extract, search, ingest, graph, store,
// office, questions, images, fallbacks, library, pages).
//
// What runs where: an adapter is made and dropped with the GIL held (it owns
// Python objects); its methods are called by C++ logic running without the
// GIL and take the GIL for each Python call alone (common/py/edge.hpp's
// call_python), so a host error or interrupt crosses the logic as a carrier.
#pragma once

#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/py/args.hpp"
#include "common/py/pybind.hpp"

namespace docmill::bind {

// The native core module: set once at import, before the groups register.
// Its attributes are looked up at each use, so the host and tests may replace
// them (get_embedding_model, getVarVal, logger ...). GIL held.
void set_core_module(py::module_ m);
py::module_ &core_module();

// The module's Python-visible logger object.
py::object module_logger();

// A host module (`utils`, the OCR and vision processors) as an `import` inside
// a function finds it: through sys.modules at each call, so a module the host
// or a test replaces or removes is the one seen. The standard library's
// modules are kept instead (common::py_util::import_cached). GIL held.
py::module_ host_module(const char *name);

// File paths cross as the file system's bytes (common/py/args.hpp).
using common::py_util::path_bytes;
using common::py_util::path_str;

// Records the function that the processor class's own method `name` calls,
// for processor_method_is_own (bind_processor.hpp). At registration.
void record_own_processor_method(py::handle cls, const char *name);

// An ordinary error (Exception or a subclass), not an interrupt.
bool ordinary_error(const py::error_already_set &e);
// traceback.format_exception of a caught error, joined.
std::string error_trace(py::error_already_set &e);

// A host value as a record value; one that JSON cannot hold keeps its str().
common::Value record_value(py::handle v);
// A dict as a record map, keys by their str(), values as record_value.
common::Value record_map(py::handle dict);

}  // namespace docmill::bind
