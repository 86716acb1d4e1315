/*
 * Writes chart numbers as text with thousands separators in the manner of Python's formats, and
 * reads record values as doubles. The public formatters bring a value to a plain decimal integer
 * text, and group_digits puts in the commas. Values that are no numbers end in a TypeError or
 * ValueError, except in the months form, which takes any value.
 */
#include "services/report/plancraft/visuals/chart_text.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace plancraft::visuals {

namespace {

// "," between groups of three digits of a decimal integer text ("-" kept).
std::string group_digits(const std::string &digits) {
    // The sign is left out of the count: "-1500" has n = 4, so the comma falls before digit index
    // 1 and gives "-1,500". The i > 0 test keeps "123" from starting with a comma.
    size_t start = !digits.empty() && digits[0] == '-' ? 1 : 0;
    std::string out = digits.substr(0, start);
    size_t n = digits.size() - start;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[start + i];
    }
    return out;
}

std::string kind_of(const common::Value &v) {
    if (v.is_null()) return "NoneType";
    if (v.is_boolean()) return "bool";
    if (v.is_string()) return "str";
    if (v.is_array()) return "list";
    if (v.is_object()) return "dict";
    return "object";
}

}  // namespace

std::string thousands_rounded(double v) {
    // NaN and the infinities have no digits to group, so they are answered before format_fixed.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    return group_digits(common::text::format_fixed(v, 0));
}

std::string tick_thousands(double v) {
    if (!std::isfinite(v)) throw common::ValueError("cannot convert float infinity or NaN to integer");
    // -0.4 is cut to -0.0, which compares equal to 0 and is therefore replaced by plain 0.0 below.
    double whole = std::trunc(v);
    return group_digits(common::text::format_fixed(whole == 0 ? 0.0 : whole, 0));  // int() has no -0
}

double number_of(const common::Value &value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    // A big integer is read from its digits and so keeps only a double's precision.
    if (common::is_big_integer(value)) return common::text::parse_float(common::big_integer_digits(value));
    if (value.is_number()) return value.get<double>();
    throw common::TypeError("must be real number, not " + kind_of(value));
}

std::string line_value_text(const common::Value &value, bool months) {
    // Tested first, so with `months` even a text value is accepted and merely gets the suffix.
    if (months) return common::py_str(value) + "개월";
    // Integers are grouped from their own digits, with no rounding through a double.
    if (common::is_big_integer(value)) return group_digits(common::big_integer_digits(value));
    if (value.is_number_integer()) return group_digits(common::py_str(value));
    if (value.is_boolean() || value.is_number()) return thousands_rounded(number_of(value));
    throw common::ValueError("Unknown format code 'f' for object of type '" + kind_of(value) + "'");
}

}  // namespace plancraft::visuals
