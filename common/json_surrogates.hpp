// json.loads for answers that may hold lone surrogates: a \u escape of a lone
// surrogate (and a lone surrogate already in the text, in its three-byte
// "surrogatepass" form) is read as Python reads it, carried in that
// three-byte form; common::py_value::to_python turns it back into the lone
// surrogate. Otherwise exactly common::loads.
#pragma once

#include <string_view>

#include "common/json.hpp"

namespace common {

Value loads_keeping_surrogates(std::string_view text);

}  // namespace common
