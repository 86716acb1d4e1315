/*
 * Applies Python's operators to parsed JSON values and raises Python's own error texts for the
 * kinds an operator refuses. Equality is the base: list membership goes through it, and it settles
 * numbers by value before it looks at kinds. The two count comparisons share one helper that takes
 * the direction as a parameter, and joining walks the same items that iteration yields. No state
 * is kept and no argument is changed; a refused kind leaves as an exception for the caller to
 * report.
 */
#include "services/report/plancraft/content/table_values.hpp"

#include <cmath>

#include "common/text.hpp"

namespace plancraft::content::py_like {

namespace {

// Booleans belong here because Python's bool is a kind of int: True == 1 and 0 < True both hold.
bool is_number(const Value &v) { return v.is_number() || v.is_boolean() || common::is_big_integer(v); }

// A number's value for comparisons; a big integer as the nearest double,
// which keeps its sign and order against every count and JSON number here.
double number_of(const Value &v) {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number_integer() && !v.is_number_unsigned()) return static_cast<double>(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_float()) return v.get<double>();
    return common::text::parse_float(common::big_integer_digits(v));
}

// Gives the value as int64 where that is exact. Unsigned, float and big integer values return
// false and leave `out` untouched, so a caller tries this first and then falls through to its own
// wider comparison.
bool exact_integer(const Value &v, std::int64_t &out) {
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
        return true;
    }
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return true;
    }
    return false;
}

bool numbers_equal(const Value &a, const Value &b) {
    std::int64_t x = 0, y = 0;
    if (exact_integer(a, x) && exact_integer(b, y)) return x == y;
    // Digits are compared because neighbours such as 10^30 and 10^30 + 1 round to the same double.
    if (common::is_big_integer(a) && common::is_big_integer(b))
        return common::big_integer_digits(a) == common::big_integer_digits(b);
    // Unsigned pairs stay out of the double comparison below, where values above 2^53 can round
    // together. Mixed pairs such as 2 and 2.0 go on to it.
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    return number_of(a) == number_of(b);
}

}  // namespace

std::string type_name(const Value &v) { return common::py_type_name(v); }

std::size_t len(const Value &v) {
    if (v.is_string()) return common::text::cp_len(v.get_ref<const std::string &>());
    if (v.is_array() || v.is_object()) return v.size();
    throw common::TypeError("object of type '" + type_name(v) + "' has no len()");
}

bool equal(const Value &a, const Value &b) {
    // Must come before the type check: 2 and 2.0, or true and 1, have different JSON types yet are
    // equal. A number against anything else is false at once, so 1 and "1" differ.
    if (is_number(a) || is_number(b)) return is_number(a) && is_number(b) && numbers_equal(a, b);
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!equal(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        // One pass is enough: with equal sizes and unique keys, finding every key of `a` in `b`
        // leaves no extra key in `b`.
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto found = b.find(it.key());
            if (found == b.end() || !equal(it.value(), *found)) return false;
        }
        return true;
    }
    return a == b;
}

bool contains(const Value &container, const Value &item) {
    if (container.is_array()) {
        for (const auto &element : container)
            if (equal(element, item)) return true;
        return false;
    }
    if (container.is_string()) {
        if (!item.is_string())
            throw common::TypeError("'in <string>' requires string as left operand, not " + type_name(item));
        return common::text::contains(container.get_ref<const std::string &>(), item.get_ref<const std::string &>());
    }
    if (container.is_object()) {
        if (item.is_array() || item.is_object()) throw common::TypeError("unhashable type: '" + type_name(item) + "'");
        // Parsed maps have text keys only: no other kind of item equals one.
        return item.is_string() && container.contains(item.get_ref<const std::string &>());
    }
    throw common::TypeError("argument of type '" + type_name(container) + "' is not iterable");
}

std::vector<Value> items(const Value &v) {
    std::vector<Value> out;
    if (v.is_array()) {
        out.assign(v.begin(), v.end());
    } else if (v.is_string()) {
        const std::string &s = v.get_ref<const std::string &>();
        // next_cp moves `pos` past a whole code point, so "가a" yields the three-byte "가" and then
        // "a", not single bytes.
        for (std::size_t pos = 0; pos < s.size();) {
            std::size_t start = pos;
            common::text::next_cp(s, pos);
            out.emplace_back(s.substr(start, pos - start));
        }
    } else if (v.is_object()) {
        for (auto it = v.begin(); it != v.end(); ++it) out.emplace_back(it.key());
    } else {
        throw common::TypeError("'" + type_name(v) + "' object is not iterable");
    }
    return out;
}

// The result refers into `v`, so `v` must outlive it; get() below returns a copy instead.
const Value &at(const Value &v, const std::string &key) {
    if (v.is_object()) {
        auto found = v.find(key);
        if (found == v.end()) throw common::KeyError(common::text::repr(key));
        return *found;
    }
    if (v.is_array()) throw common::TypeError("list indices must be integers or slices, not str");
    if (v.is_string()) throw common::TypeError("string indices must be integers, not 'str'");
    throw common::TypeError("'" + type_name(v) + "' object is not subscriptable");
}

Value get(const Value &v, const std::string &key, const Value &fallback) {
    if (!v.is_object()) throw AttributeError("'" + type_name(v) + "' object has no attribute 'get'");
    auto found = v.find(key);
    return found == v.end() ? fallback : *found;
}

namespace {

// `below` picks the direction, while `op` serves the error text alone; the two have to be passed
// in agreement.
bool compare(std::int64_t count, const Value &limit, bool below, const char *op) {
    if (!is_number(limit))
        throw common::TypeError(std::string("'") + op + "' not supported between instances of 'int' and '" +
                                type_name(limit) + "'");
    std::int64_t exact = 0;
    if (exact_integer(limit, exact)) return below ? count < exact : count > exact;
    // A limit of 2.5 arrives here: a count of 3 is compared as 3.0 > 2.5. A NaN limit makes both
    // directions false.
    double d = number_of(limit);
    double c = static_cast<double>(count);
    return below ? c < d : c > d;
}

}  // namespace

bool less(std::int64_t count, const Value &limit) { return compare(count, limit, true, "<"); }
bool greater(std::int64_t count, const Value &limit) { return compare(count, limit, false, ">"); }

std::string join(const Value &v, std::string_view sep) {
    // Checked before items() so that a number gets join's message, not "object is not iterable". A
    // map joins its keys, the text "abc" with ", " gives "a, b, c", and an empty value gives "".
    if (!v.is_array() && !v.is_string() && !v.is_object()) throw common::TypeError("can only join an iterable");
    std::string out;
    std::size_t index = 0;
    for (const Value &item : items(v)) {
        if (!item.is_string())
            throw common::TypeError("sequence item " + std::to_string(index) + ": expected str instance, " +
                                    type_name(item) + " found");
        if (index > 0) out += sep;
        out += item.get_ref<const std::string &>();
        ++index;
    }
    return out;
}

}  // namespace plancraft::content::py_like
