// Records as ordered JSON values (insertion order kept, like a Python dict) and
// a writer whose output is byte-for-byte what Python's json.dumps produces.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace common {

using Value = nlohmann::ordered_json;

struct DumpOptions {
    bool ensure_ascii = true;
    int indent = -1;             // < 0: one line
    std::string item_separator;  // empty: Python's default for the indent mode
    std::string key_separator = ": ";
    bool allow_nan = true;  // NaN/Infinity written as Python does; else ValueError
};

// json.dumps(value, ...) with Python's defaults.
std::string dumps(const Value &value, const DumpOptions &options = {});
// json.dumps(value, ensure_ascii=False)
std::string dumps_unicode(const Value &value);
// A JSON string literal for text (quotes included).
void write_json_string(std::string &out, std::string_view s, bool ensure_ascii);

// Python's str() and repr() of a record value: None/True/False, float repr,
// lists and dicts in Python's literal form.
std::string py_str(const Value &value);
std::string py_repr(const Value &value);

// Python truthiness of a record value.
bool truthy(const Value &value);

// json.loads for text: rejects a leading byte-order mark as Python does, keeps
// key order, last duplicate key wins. Throws ValueError.
Value loads(std::string_view text);

}  // namespace common
