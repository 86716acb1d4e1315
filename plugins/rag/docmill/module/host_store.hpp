// The document store as the processor reaches it through the host: the
// configuration lookup and the processor's store pair.
//
// What runs where: an adapter is made and dropped with the GIL held (it owns
// Python objects); its methods are called by C++ logic running without the
// GIL and take the GIL for each Python call alone (common/py/edge.hpp's
// call_python), so a host error or interrupt crosses the logic as a carrier.
#pragma once

#include <optional>
#include <string>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/ingest/ingest.hpp"

namespace docmill::bind {

// getVarVal(name) of the host as the store's configuration lookup: nullopt for
// None or an empty text. Takes the GIL itself.
std::optional<std::string> host_get_var(const std::string &name);

// The Python object of a store wrapper: the shared store keeps one, so
// attributes the host sets on it stay; None for none. GIL held.
py::object store_wrapper_object(const store::WrapperPtr &w);

// Records the module's own get_global_postgresql and init_postgresql, so a
// replacement set on the module is told apart. At registration.
void record_own_store_functions(py::module_ &m);

// Records PostgreSQLWrapper's own get and delete. At registration.
void record_own_store_methods(py::handle store_class);

// The store behind `collection` when it is the module's own with its own get
// and delete, so C++ can call them and learn of their failures; null for
// anything else (a double, a subclass replacing them). GIL held.
store::WrapperPtr own_store_of(py::handle collection);

// get_global_postgresql() once the processor has a store pair, init_postgresql()
// on its first call; the pair is written to the processor.
class PyStoreBinder final : public ingest::StoreBinder {
  public:
    explicit PyStoreBinder(py::object self) : self_(std::move(self)) {}
    ~PyStoreBinder() override;
    store::WrapperPtr bind() override;

  private:
    py::object self_;
};

}  // namespace docmill::bind
