// The binding groups of the docmill module, registered in order by module.cpp.
#pragma once

#include "common/py/pybind.hpp"

namespace docmill::bind {

void register_settings(py::module_ &m);
void register_logger(py::module_ &m);

}  // namespace docmill::bind
