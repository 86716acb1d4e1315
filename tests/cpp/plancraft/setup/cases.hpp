// The cases Python's `re` answered (tools/plancraft_cases/gen_plancraft_cases.py).
#pragma once

#include "tests/cpp/common/python_cases.hpp"

inline const common::Value &plancraft_cases() {
    static const common::Value data = python_cases::read_data("tests/cpp/plancraft/setup/data/plancraft_cases.json");
    return data;
}
