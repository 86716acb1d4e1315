/*
 * Turns typed parameter values into the form they travel to the server in, and rewrites statement
 * text to refer to them by number. Callers build a Param, directly or through the helpers here,
 * and encode_param picks the type OID, the format and the bytes from the alternative it holds.
 * convert_placeholders sees the statement and the number of parameters but no values, so the two
 * halves meet only in that count. Nothing keeps state between calls; values that cannot be sent
 * and counts that differ end in exceptions.
 */
#include "common/pg/params.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/errors.hpp"

namespace common::pg {

namespace {

// std::to_chars without a precision writes the shortest text that reads back as the same double,
// whatever the locale. NaN and the infinities are spelled out because to_chars would write "nan"
// and "inf".
void append_double(std::string &out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
    } else {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }
}

// Kept apart from append_double because widening first would show the float's rounding: 0.1f gives
// 0.1 here, but 0.10000000149011612 as a double.
void append_float(std::string &out, float v) {
    if (std::isnan(v) || std::isinf(v)) {
        append_double(out, v);
        return;
    }
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Most significant byte first whatever the host's byte order: 700 becomes 00 00 02 BC.
void append_be32(std::string &out, uint32_t v) {
    const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    out.append(bytes, 4);
}

// The server's binary array form: dimensions, null flag, element type, then
// each dimension's length and lower bound, then length-prefixed elements.
std::string float4_array_binary(const std::vector<float> &items) {
    constexpr uint32_t OID_FLOAT4 = 700;
    std::string out;
    // Three header words and two for the dimension make 20 bytes, then each element takes 8, its
    // length and its value: two floats need 36. An empty array has zero dimensions and is the 12
    // header bytes alone.
    out.reserve(20 + items.size() * 8);
    append_be32(out, items.empty() ? 0 : 1);
    append_be32(out, 0);
    append_be32(out, OID_FLOAT4);
    if (!items.empty()) {
        append_be32(out, static_cast<uint32_t>(items.size()));
        append_be32(out, 1);
    }
    for (float x : items) {
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        append_be32(out, 4);
        append_be32(out, bits);
    }
    return out;
}

void append_int(std::string &out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Writes "{a,b}", or "{}" for no items. Nothing is escaped here, so append_item must quote
// whatever could be taken for array syntax.
template <class T, class F>
std::string array_literal(const std::vector<T> &items, F append_item) {
    std::string out;
    out.reserve(items.size() * 12 + 2);
    out += '{';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        append_item(out, items[i]);
    }
    out += '}';
    return out;
}

// A null is the bare word NULL and a text is always quoted, so the text "NULL" stays a text, and
// commas, braces and empty strings need no case of their own. Only quote and backslash are
// escaped: a"b becomes "a\"b".
void append_quoted_element(std::string &out, const std::optional<std::string> &item) {
    if (!item) {
        out += "NULL";
        return;
    }
    out += '"';
    for (char c : *item) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

constexpr uint32_t OID_BOOL = 16, OID_BYTEA = 17, OID_INT8 = 20, OID_FLOAT8 = 701, OID_NUMERIC = 1700,
                   OID_FLOAT4_ARRAY = 1021, OID_FLOAT8_ARRAY = 1022, OID_INT8_ARRAY = 1016, OID_TEXT_ARRAY = 1009;

}  // namespace

Param json_param(const Value &value) { return Json{dumps_unicode(value)}; }

TextArray text_array(const std::vector<std::string> &items) {
    TextArray a;
    a.items.assign(items.begin(), items.end());
    return a;
}

// Picks one element type for the whole list. A null fits only the text case, so a list of nulls
// becomes a text array, while a null or boolean among numbers gives Unadaptable, which throws in
// encode_param and not here.
Param array_param(const std::vector<Param> &items) {
    if (items.empty()) return TextArray{};
    bool all_text = true, all_int = true, all_number = true;
    for (const auto &p : items) {
        bool is_null = std::holds_alternative<Null>(p);
        bool is_text = std::holds_alternative<Text>(p);
        bool is_int = std::holds_alternative<int64_t>(p);
        bool is_num = is_int || std::holds_alternative<double>(p);
        all_text = all_text && (is_text || is_null);
        all_int = all_int && is_int;
        all_number = all_number && is_num;
    }
    if (all_text) {
        TextArray arr;
        arr.items.reserve(items.size());
        for (const auto &p : items) {
            if (auto *t = std::get_if<Text>(&p))
                arr.items.emplace_back(*t);
            else
                arr.items.emplace_back(std::nullopt);
        }
        return arr;
    }
    // Tested before all_number because integers satisfy both: [1, 2] stays integer, while [1, 2.5]
    // goes on to become doubles.
    if (all_int) {
        std::vector<int64_t> v;
        for (const auto &p : items) v.push_back(std::get<int64_t>(p));
        return v;
    }
    if (all_number) {
        std::vector<double> v;
        for (const auto &p : items)
            v.push_back(std::holds_alternative<int64_t>(p) ? double(std::get<int64_t>(p)) : std::get<double>(p));
        return v;
    }
    return Unadaptable{"list"};
}

std::string array_text(const std::vector<float> &items) {
    return array_literal(items, [](std::string &o, float x) { append_float(o, x); });
}

// Each branch sets only what differs from the defaults: oid 0, text format, not null. Text and
// Json leave oid at 0 for the server to infer. A new alternative in Param needs a branch of its
// own, or it would go out with empty data.
EncodedParam encode_param(const Param &param) {
    EncodedParam e;
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) {
                e.is_null = true;
            } else if constexpr (std::is_same_v<T, bool>) {
                e.oid = OID_BOOL;
                e.data = v ? "t" : "f";
            } else if constexpr (std::is_same_v<T, int64_t>) {
                e.oid = OID_INT8;
                append_int(e.data, v);
            } else if constexpr (std::is_same_v<T, double>) {
                e.oid = OID_FLOAT8;
                append_double(e.data, v);
            } else if constexpr (std::is_same_v<T, Text>) {
                // libpq would send the text cut at its first NUL: a different value.
                if (v.find('\0') != std::string::npos)
                    throw ValueError("A string literal cannot contain NUL (0x00) characters.");
                e.data = v;
            } else if constexpr (std::is_same_v<T, Json>) {
                e.data = v.text;
            } else if constexpr (std::is_same_v<T, Numeric>) {
                e.oid = OID_NUMERIC;
                e.data = v.text;
            } else if constexpr (std::is_same_v<T, Bytea>) {
                e.oid = OID_BYTEA;
                e.binary = true;
                e.data = v.bytes;
            } else if constexpr (std::is_same_v<T, std::vector<float>>) {
                // Sent in binary: the same float4 values bit for bit, without
                // the server parsing a thousand decimal texts per vector.
                e.oid = OID_FLOAT4_ARRAY;
                e.binary = true;
                e.data = float4_array_binary(v);
            } else if constexpr (std::is_same_v<T, std::vector<double>>) {
                e.oid = OID_FLOAT8_ARRAY;
                e.data = array_literal(v, [](std::string &o, double x) { append_double(o, x); });
            } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
                e.oid = OID_INT8_ARRAY;
                e.data = array_literal(v, [](std::string &o, int64_t x) { append_int(o, x); });
            } else if constexpr (std::is_same_v<T, TextArray>) {
                // An empty list gets its element type from the statement ("= ANY(%s)").
                e.oid = v.items.empty() ? 0 : OID_TEXT_ARRAY;
                // The finished literal is sent as text too, so a NUL in one element would cut off
                // the rest of the array.
                for (const auto &item : v.items)
                    if (item && item->find('\0') != std::string::npos)
                        throw ValueError("A string literal cannot contain NUL (0x00) characters.");
                e.data = array_literal(v.items, append_quoted_element);
            } else if constexpr (std::is_same_v<T, Unadaptable>) {
                throw TypeError("can't adapt type '" + v.type_name + "'");
            }
        },
        param);
    return e;
}

namespace {

// Where the literal or quoted name opening at `open` ends (one past its closing
// quote; the end of the text when it never closes). A doubled quote stands for
// itself; with `escapes`, a backslash takes the character after it.
size_t quoted_end(std::string_view sql, size_t open, bool escapes) {
    const char quote = sql[open];
    size_t j = open + 1;
    while (j < sql.size()) {
        // A backslash that is the last character has nothing to take and is stepped over as an
        // ordinary one, so j cannot pass the end.
        if (escapes && sql[j] == '\\' && j + 1 < sql.size()) {
            j += 2;
        } else if (sql[j] != quote) {
            ++j;
        } else if (j + 1 < sql.size() && sql[j + 1] == quote) {
            // In 'it''s' the two middle quotes are skipped as a pair and the last one ends the
            // literal.
            j += 2;
        } else {
            return j + 1;
        }
    }
    return sql.size();
}

}  // namespace

// One pass from left to right: a quoted or commented region is recognised by its opening, copied
// whole and skipped, so the placeholder branch does not see a "%s" inside it. With one parameter,
// "a = %s AND b = '%s'" gives "a = $1 AND b = '%s'". A region that never closes runs to the end of
// the text.
std::string convert_placeholders(std::string_view sql, size_t param_count) {
    std::string out;
    out.reserve(sql.size() + 8);
    size_t n = 0;
    size_t i = 0;
    const size_t len = sql.size();
    // Bytes from 0x80 up count, so names in UTF-8 stay whole. This tells an E or a dollar sign
    // that starts a token from one inside a longer name: the e of "date'" does not switch on
    // escapes.
    auto is_ident = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80;
    };
    while (i < len) {
        char c = sql[i];
        if (c == '\'' || c == '"') {
            // E'...' strings take backslash escapes; standard strings and quoted names only a doubled quote.
            const bool escapes =
                c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !is_ident(sql[i - 2]));
            const size_t end = quoted_end(sql, i, escapes);
            out.append(sql.substr(i, end - i));
            i = end;
        } else if (c == '-' && i + 1 < len && sql[i + 1] == '-') {
            size_t j = sql.find('\n', i);
            size_t end = j == std::string_view::npos ? len : j;
            out.append(sql.substr(i, end - i));
            i = end;
        } else if (c == '/' && i + 1 < len && sql[i + 1] == '*') {
            size_t j = i + 2;
            int depth = 1;
            while (j < len && depth > 0) {
                if (sql[j] == '/' && j + 1 < len && sql[j + 1] == '*') {
                    ++depth;
                    j += 2;
                } else if (sql[j] == '*' && j + 1 < len && sql[j + 1] == '/') {
                    --depth;
                    j += 2;
                } else {
                    ++j;
                }
            }
            out.append(sql.substr(i, j - i));
            i = j;
        } else if (c == '$' && (i == 0 || !is_ident(sql[i - 1])) && i + 1 < len &&
                   (sql[i + 1] == '$' || (is_ident(sql[i + 1]) && !(sql[i + 1] >= '0' && sql[i + 1] <= '9')))) {
            size_t j = i + 1;
            while (j < len && is_ident(sql[j])) ++j;
            // The tag includes both dollar signs, "$$" or "$fn$", and only the same tag closes the
            // string. Without the second dollar sign this opens nothing and is copied as it
            // stands.
            if (j < len && sql[j] == '$') {
                std::string_view tag = sql.substr(i, j - i + 1);
                size_t close = sql.find(tag, j + 1);
                size_t end = close == std::string_view::npos ? len : close + tag.size();
                out.append(sql.substr(i, end - i));
                i = end;
            } else {
                out.append(sql.substr(i, j - i));
                i = j;
            }
        } else if (c == '%') {
            if (i + 1 < len && sql[i + 1] == 's') {
                // Numbers follow the order of appearance, so a value used twice must be passed
                // twice.
                ++n;
                out += '$';
                out += std::to_string(n);
                i += 2;
            } else if (i + 1 < len && sql[i + 1] == '%') {
                out += '%';
                i += 2;
            } else {
                throw TypeError("unsupported format character in statement at position " + std::to_string(i));
            }
        } else {
            out += c;
            ++i;
        }
    }
    if (n < param_count) throw TypeError("not all arguments converted during string formatting");
    if (n > param_count) throw TypeError("not enough arguments for format string");
    return out;
}

// The backslash is LIKE's default escape character: "50%_a" becomes "%50\%\_a%". An empty text
// gives "%%", which matches every non-null string.
std::string like_contains_pattern(const std::string &text) {
    std::string out = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\') out += '\\';
        out += c;
    }
    out += '%';
    return out;
}

}  // namespace common::pg
