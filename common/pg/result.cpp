/*
 * Turns the text cells of a statement's result into typed values. Result::value looks up the
 * column's type, splits an array cell with parse_array_literal and converts each element, or the
 * whole cell, through scalar. Conversion happens on each call and nothing is cached.
 */
#include "common/pg/result.hpp"

#include <cstdlib>
#include <limits>

#include "common/errors.hpp"

namespace common::pg {

double parse_double(std::string_view text) {
    if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (text == "Infinity") return std::numeric_limits<double>::infinity();
    if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
    // strtod needs a terminated string, which a string_view does not promise.
    std::string s(text);
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // No character was consumed, as with an empty text.
    if (end == s.c_str()) throw ValueError("invalid float text from server: " + s);
    return v;
}

// Reads elements up to the closing brace. Quoted items lose their quotes and escaping backslashes;
// only a bare NULL is a null, so {"NULL",NULL} gives the text NULL and then a null.
std::vector<Cell> parse_array_literal(std::string_view text) {
    std::vector<Cell> out;
    // Arrays with explicit bounds ("[0:1]={...}") start at the brace.
    size_t i = text.find('{');
    if (i == std::string_view::npos) throw ValueError("not an array literal");
    ++i;
    if (i < text.size() && text[i] == '}') return out;
    while (i < text.size()) {
        if (text[i] == '"') {
            std::string item;
            ++i;
            while (i < text.size() && text[i] != '"') {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                item += text[i++];
            }
            ++i;  // closing quote
            out.emplace_back(std::move(item));
        } else {
            size_t j = i;
            while (j < text.size() && text[j] != ',' && text[j] != '}') ++j;
            std::string_view item = text.substr(i, j - i);
            if (item == "NULL")
                out.emplace_back(std::nullopt);
            else
                out.emplace_back(std::string(item));
            i = j;
        }
        if (i < text.size() && text[i] == ',') {
            ++i;
            continue;
        }
        break;
    }
    return out;
}

namespace {

// Types without a case, such as NUMERIC and the date types, stay text, which keeps every digit of
// a numeric.
Value scalar(uint32_t type, const std::string &s) {
    switch (type) {
        case oid::BOOL:
            return s == "t";
        case oid::INT2:
        case oid::INT4:
        case oid::INT8:
        case oid::OID:
            return static_cast<int64_t>(std::strtoll(s.c_str(), nullptr, 10));
        case oid::FLOAT4:
        case oid::FLOAT8:
            return parse_double(s);
        case oid::JSON:
        case oid::JSONB:
            return loads(s);
        default:
            return s;
    }
}

// Zero means the type is not an array listed here; such a cell goes to scalar whole, so an
// unlisted array type comes back as its literal text.
uint32_t element_type(uint32_t array_type) {
    switch (array_type) {
        case oid::INT2_ARRAY:
            return oid::INT2;
        case oid::INT4_ARRAY:
            return oid::INT4;
        case oid::INT8_ARRAY:
            return oid::INT8;
        case oid::FLOAT4_ARRAY:
            return oid::FLOAT4;
        case oid::FLOAT8_ARRAY:
            return oid::FLOAT8;
        case oid::TEXT_ARRAY:
        case oid::VARCHAR_ARRAY:
            // scalar has no case for this value, so the elements stay text.
            return 25;
        default:
            return 0;
    }
}

}  // namespace

Value Result::value(size_t row, size_t col) const {
    // at() throws std::out_of_range for a bad row or column. A null cell returns before its type
    // is looked at.
    const Cell &cell = rows.at(row).at(col);
    if (!cell) return nullptr;
    uint32_t type = types.at(col);
    if (uint32_t elem = element_type(type)) {
        Value list = Value::array();
        for (const auto &item : parse_array_literal(*cell)) list.push_back(item ? scalar(elem, *item) : Value());
        return list;
    }
    return scalar(type, *cell);
}

}  // namespace common::pg
