#include "common/json.hpp"

#include <cmath>
#include <cstdio>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace common {

static const char HEX[] = "0123456789abcdef";

static void append_u_escape(std::string &out, unsigned code) {
    out += "\\u";
    out += HEX[(code >> 12) & 0xF];
    out += HEX[(code >> 8) & 0xF];
    out += HEX[(code >> 4) & 0xF];
    out += HEX[code & 0xF];
}

void write_json_string(std::string &out, std::string_view s, bool ensure_ascii) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80 && !ensure_ascii) {
            out += s[i++];
            continue;
        }
        char32_t c = b < 0x80 ? (++i, b) : text::next_cp(s, i);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || (ensure_ascii && c >= 0x7F)) {
                    if (c >= 0x10000) {
                        unsigned v = static_cast<unsigned>(c) - 0x10000;
                        append_u_escape(out, 0xD800 | (v >> 10));
                        append_u_escape(out, 0xDC00 | (v & 0x3FF));
                    } else {
                        append_u_escape(out, static_cast<unsigned>(c));
                    }
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

static void write_float(std::string &out, double v, bool allow_nan) {
    if (std::isfinite(v)) {
        out += text::float_repr(v);
        return;
    }
    if (!allow_nan) throw ValueError("Out of range float values are not JSON compliant");
    out += std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
}

namespace {
struct Writer {
    const DumpOptions &opt;
    std::string item_sep;
    std::string out;

    void newline(int depth) {
        out += '\n';
        out.append(static_cast<size_t>(opt.indent) * static_cast<size_t>(depth), ' ');
    }

    void write(const Value &v, int depth) {
        switch (v.type()) {
            case Value::value_t::null:
                out += "null";
                break;
            case Value::value_t::boolean:
                out += v.get<bool>() ? "true" : "false";
                break;
            case Value::value_t::number_integer:
                out += std::to_string(v.get<int64_t>());
                break;
            case Value::value_t::number_unsigned:
                out += std::to_string(v.get<uint64_t>());
                break;
            case Value::value_t::number_float:
                write_float(out, v.get<double>(), opt.allow_nan);
                break;
            case Value::value_t::string:
                write_json_string(out, v.get_ref<const std::string &>(), opt.ensure_ascii);
                break;
            case Value::value_t::array: {
                if (v.empty()) {
                    out += "[]";
                    break;
                }
                out += '[';
                bool first = true;
                for (const auto &item : v) {
                    if (!first) out += item_sep;
                    if (opt.indent >= 0) newline(depth + 1);
                    write(item, depth + 1);
                    first = false;
                }
                if (opt.indent >= 0) newline(depth);
                out += ']';
                break;
            }
            case Value::value_t::object: {
                if (v.empty()) {
                    out += "{}";
                    break;
                }
                out += '{';
                bool first = true;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    if (!first) out += item_sep;
                    if (opt.indent >= 0) newline(depth + 1);
                    write_json_string(out, it.key(), opt.ensure_ascii);
                    out += opt.key_separator;
                    write(it.value(), depth + 1);
                    first = false;
                }
                if (opt.indent >= 0) newline(depth);
                out += '}';
                break;
            }
            case Value::value_t::binary:
            case Value::value_t::discarded:
                throw TypeError("Object of type bytes is not JSON serializable");
        }
    }
};
}  // namespace

std::string dumps(const Value &value, const DumpOptions &options) {
    Writer w{options, options.item_separator.empty() ? (options.indent >= 0 ? "," : ", ") : options.item_separator, {}};
    w.write(value, 0);
    return std::move(w.out);
}

std::string dumps_unicode(const Value &value) {
    DumpOptions o;
    o.ensure_ascii = false;
    return dumps(value, o);
}

static void write_repr(std::string &out, const Value &v, bool top_str) {
    switch (v.type()) {
        case Value::value_t::null:
            out += "None";
            break;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "True" : "False";
            break;
        case Value::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            break;
        case Value::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            break;
        case Value::value_t::number_float:
            out += text::float_repr(v.get<double>());
            break;
        case Value::value_t::string:
            if (top_str)
                out += v.get_ref<const std::string &>();
            else
                out += text::repr(v.get_ref<const std::string &>());
            break;
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto &item : v) {
                if (!first) out += ", ";
                write_repr(out, item, false);
                first = false;
            }
            out += ']';
            break;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                out += text::repr(it.key());
                out += ": ";
                write_repr(out, it.value(), false);
                first = false;
            }
            out += '}';
            break;
        }
        default:
            out += "b''";
            break;
    }
}

std::string py_str(const Value &value) {
    std::string out;
    write_repr(out, value, true);
    return out;
}

std::string py_repr(const Value &value) {
    std::string out;
    write_repr(out, value, false);
    return out;
}

bool truthy(const Value &v) {
    switch (v.type()) {
        case Value::value_t::null:
            return false;
        case Value::value_t::boolean:
            return v.get<bool>();
        case Value::value_t::number_integer:
            return v.get<int64_t>() != 0;
        case Value::value_t::number_unsigned:
            return v.get<uint64_t>() != 0;
        case Value::value_t::number_float:
            return v.get<double>() != 0.0;
        case Value::value_t::string:
            return !v.get_ref<const std::string &>().empty();
        case Value::value_t::array:
        case Value::value_t::object:
            return !v.empty();
        default:
            return true;
    }
}

Value loads(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    try {
        // A duplicate key keeps its first position and takes the last value, as in Python.
        return Value::parse(text.begin(), text.end(), nullptr, true, false);
    } catch (const nlohmann::json::parse_error &e) {
        throw ValueError(std::string("Expecting value: ") + e.what());
    }
}

}  // namespace common
