// The office converter as the processor and the conversion routes reach it:
// the processor's `libreoffice_manager` slot and the object its
// get_libreoffice_manager() gives.
//
// What runs where: an adapter is made and dropped with the GIL held (it owns
// Python objects); its methods are called by C++ logic running without the
// GIL and take the GIL for each Python call alone (common/py/edge.hpp's
// call_python), so a host error or interrupt crosses the logic as a carrier.
#pragma once

#include <memory>

#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/processor/extract/conversion_routes.hpp"
#include "plugins/rag/docmill/processor/office_converter.hpp"

namespace docmill::bind {

// The office converter that `processor.get_libreoffice_manager(force_init=...)`
// gives, as the conversion routes call it; null when it gives none.
std::shared_ptr<extract::ConverterHandle> converter_handle_of(py::handle processor, bool force_init);

// The processor's `libreoffice_manager` attribute.
class PyConverterSlot final : public OfficeConverterSlot {
  public:
    explicit PyConverterSlot(py::object self) : self_(std::move(self)) {}
    ~PyConverterSlot() override;
    bool filled() override;
    void fill() override;
    void clear() override;

  private:
    py::object self_;
};

}  // namespace docmill::bind
