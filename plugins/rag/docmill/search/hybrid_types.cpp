/*
 * Turns loosely typed settings values into numbers by testing the stored kind in turn: text goes
 * to the shared parsers, and whatever is left is rejected with an error that names its kind.
 */
#include "plugins/rag/docmill/search/hybrid_types.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::search {

namespace {

std::string kind_of(const Value &v) {
    if (v.is_null()) return "NoneType";
    if (v.is_object()) return "dict";
    if (v.is_array()) return "list";
    return "object";
}

}  // namespace

int64_t py_int(const Value &v) {
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (std::isnan(d)) throw common::ValueError("cannot convert float NaN to integer");
        if (std::isinf(d)) throw common::ValueError("cannot convert float infinity to integer");
        // Truncation goes toward zero, so 7.9 gives 7 and -7.9 gives -7.
        return static_cast<int64_t>(std::trunc(d));
    }
    if (v.is_string()) return common::text::parse_int(v.get<std::string>());
    throw common::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                            kind_of(v) + "'");
}

double py_float(const Value &v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) return common::text::parse_float(v.get<std::string>());
    throw common::TypeError("float() argument must be a string or a real number, not '" + kind_of(v) + "'");
}

// The result refers into `map` or to `fallback` itself, so both must outlive its use. A key that
// holds null counts as present and yields that null, not `fallback`.
const Value &value_or(const Value &map, const char *key, const Value &fallback) {
    if (!map.is_object()) return fallback;
    auto it = map.find(key);
    return it == map.end() ? fallback : *it;
}

}  // namespace docmill::search
