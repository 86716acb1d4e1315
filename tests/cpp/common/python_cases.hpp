// Expected results produced by Python itself (tools/common_cases/gen_common_cases.py)
// and the helpers to read them.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "common/text.hpp"

namespace python_cases {

// A JSON data file of the tests, named from the top of the source tree.
inline common::Value read_data(const std::string &relative) {
    std::string path = std::string(TEST_SOURCE_DIR) + "/" + relative;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream buf;
    buf << in.rdbuf();
    return common::Value::parse(buf.str());
}

// The whole data file, read once.
inline const common::Value &all() {
    static const common::Value data = read_data("tests/cpp/common/data/python_cases.json");
    return data;
}

inline const common::Value &section(const char *group, const char *name) { return all().at(group).at(name); }

// float.hex() text (also "nan", "inf", "-inf") to the same double.
inline double from_hex(const std::string &hex) { return std::strtod(hex.c_str(), nullptr); }

// The generator's tagged form back to a record: {"f": hex} is a float and
// {"d": [[key, value], ...]} a dict (kept in order).
inline common::Value untag(const common::Value &v) {
    if (v.is_object() && v.contains("f")) return from_hex(v["f"].get<std::string>());
    if (v.is_object() && v.contains("d")) {
        common::Value out = common::Value::object();
        for (const auto &kv : v["d"]) out[kv[0].get<std::string>()] = untag(kv[1]);
        return out;
    }
    if (v.is_array()) {
        common::Value out = common::Value::array();
        for (const auto &item : v) out.push_back(untag(item));
        return out;
    }
    return v;
}

// Python's repr of a str, for readable failure messages.
inline std::string show(const std::string &s) { return common::text::repr(s); }

inline std::string utf8(char32_t cp) {
    std::string s;
    common::text::append_utf8(s, cp);
    return s;
}

}  // namespace python_cases
