// The cases Python's `re` answered (tools/plancraft_cases/gen_plancraft_cases.py).
#pragma once

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/json.hpp"

inline const common::Value &plancraft_cases() {
    static const common::Value data = [] {
        std::string path = std::string(TEST_SOURCE_DIR) + "/tests/cpp/plancraft/setup/data/plancraft_cases.json";
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + path);
        std::stringstream buf;
        buf << in.rdbuf();
        return common::Value::parse(buf.str());
    }();
    return data;
}
