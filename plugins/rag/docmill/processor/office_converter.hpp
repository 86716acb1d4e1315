// When the processor makes its office converter (the host's LibreOffice
// manager): on demand, once, and only while the settings allow conversion or
// the caller forces it. Making one ends every running office process, a
// conversion of another caller included, so the check and the making are one
// step under the converter lock.
#pragma once

#include "common/json.hpp"

namespace docmill {

// The processor's converter slot on the host side.
class OfficeConverterSlot {
  public:
    virtual ~OfficeConverterSlot() = default;
    virtual bool filled() = 0;
    // Makes a converter and puts it in the slot; throws the host's error.
    virtual void fill() = 0;
    virtual void clear() = 0;
};

// Off only for the literal texts "no", "false", "" and the boolean false.
bool conversion_switched_on(const common::Value &flag);

// Fills the slot unless it is filled or conversion is off (and not forced); a
// failure to make one is logged and leaves the slot empty. Blocks on the
// converter lock: call without the GIL.
void ensure_office_converter(OfficeConverterSlot &slot, bool force_init);

}  // namespace docmill
