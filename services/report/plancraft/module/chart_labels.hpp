// The Korean chart labels: the configuration class's CHART_LABEL_MAPPING, and
// a fresh copy of it on every document.
#pragma once

#include "common/py/pybind.hpp"

namespace plancraft::bind {

py::dict chart_label_mapping();

}  // namespace plancraft::bind
