/*
 * Turns Value trees into JSON text and back, and renders them in Python's literal form for str()
 * and repr(). Writing starts in dumps, where a Writer walks the tree recursively and appends to
 * one string. Reading starts in loads, where a Reader dispatches on the first byte of a value to
 * the string, number, array and object parsers; each takes the byte index by reference and leaves
 * it just past what it consumed, so the caller goes on from there. Integers beyond 64 bits travel
 * as tagged binary values that the writer, the repr and the type and truth tests recognise. Both
 * recursions carry the nesting depth and throw once it passes NESTING_DEPTH_MAX.
 */
#include "common/json.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/json_surrogates.hpp"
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

// The loop header has no step: each branch moves i itself. Quotes, backslashes and control
// characters are escaped whatever ensure_ascii says.
void write_json_string(std::string &out, std::string_view s, bool ensure_ascii) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        // Lead and continuation bytes of a UTF-8 sequence are both 0x80 or above, so multi-byte
        // characters are copied byte by byte without being decoded or checked.
        if (b >= 0x80 && !ensure_ascii) {
            out += s[i++];
            continue;
        }
        // An ASCII byte is its own code point. For anything else the loop relies on next_cp to
        // move i past the sequence it decodes.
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
                // The bound is 0x7F, not 0x80: DEL is escaped under ensure_ascii, as Python does,
                // and written raw otherwise.
                if (c < 0x20 || (ensure_ascii && c >= 0x7F)) {
                    if (c >= 0x10000) {
                        unsigned v = static_cast<unsigned>(c) - 0x10000;
                        append_u_escape(out, 0xD800 | (v >> 10));
                        append_u_escape(out, 0xDC00 | (v & 0x3FF));
                    } else {
                        append_u_escape(out, static_cast<unsigned>(c));
                    }
                } else {
                    // c is below 0x80 here, since higher values were copied raw or escaped above,
                    // so the cast loses nothing.
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// The three non-finite spellings are not JSON proper, but Reader::value accepts the same three, so
// they survive a round trip.
static void write_float(std::string &out, double v, bool allow_nan) {
    if (std::isfinite(v)) {
        out += text::float_repr(v);
        return;
    }
    if (!allow_nan) throw ValueError("Out of range float values are not JSON compliant");
    // NaN has to be tested first: it compares false with `> 0` and would otherwise come out as
    // -Infinity.
    out += std::isnan(v) ? "NaN" : (v > 0 ? "Infinity" : "-Infinity");
}

// The limit itself is allowed: depth 1500 passes and 1501 throws. `what` finishes the message and
// brings its own leading space.
static void check_depth(int depth, const char *what) {
    if (depth > NESTING_DEPTH_MAX) throw RecursionError(std::string("maximum recursion depth exceeded") + what);
}

namespace {
constexpr const char *ENCODING = " while encoding a JSON object";

// Holds the options by reference, so they must outlive the Writer; dumps uses it within one call.
// If write throws, the partial text in `out` is dropped with the object.
struct Writer {
    const DumpOptions &opt;
    // The separator after the default has been resolved. write uses this one, because
    // opt.item_separator may be empty.
    std::string item_sep;
    std::string out;

    // Call it only when opt.indent >= 0: a negative indent cast to size_t would become a huge
    // count. Indent 2 at depth 3 gives six spaces; indent 0 gives a bare line break.
    void newline(int depth) {
        out += '\n';
        out.append(static_cast<size_t>(opt.indent) * static_cast<size_t>(depth), ' ');
    }

    // `depth` is the number of containers around v, 0 for the top value. It drives both the
    // indentation and the nesting check.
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
                // Counts this container itself and comes before the empty test, so an empty list
                // one level too deep is refused as well.
                check_depth(depth + 1, ENCODING);
                // Leaving early keeps an empty list as [] in indent mode; the code below would put
                // a line break between the brackets.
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
                // The closing bracket lines up with the line that opened the container, hence
                // depth and not depth + 1.
                if (opt.indent >= 0) newline(depth);
                out += ']';
                break;
            }
            case Value::value_t::object: {
                check_depth(depth + 1, ENCODING);
                if (v.empty()) {
                    out += "{}";
                    break;
                }
                out += '{';
                bool first = true;
                // Iterators are used because the key is needed too. Members come out in insertion
                // order, which ordered_json keeps.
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
                // A big integer is stored as its decimal digits, so they go out unquoted and read
                // as a JSON number. Any other binary value has no JSON form and throws.
                if (is_big_integer(v)) {
                    out += big_integer_digits(v);
                    break;
                }
                throw TypeError("Object of type bytes is not JSON serializable");
            case Value::value_t::discarded:
                throw TypeError("Object of type bytes is not JSON serializable");
        }
    }
};
}  // namespace

std::string dumps(const Value &value, const DumpOptions &options) {
    // An empty separator means "use the default": a bare comma when a line break follows each
    // item, a comma and a space on one line. An empty separator therefore cannot be requested. The
    // braces fill opt, item_sep and out in declaration order.
    Writer w{options, options.item_separator.empty() ? (options.indent >= 0 ? "," : ", ") : options.item_separator, {}};
    w.write(value, 0);
    // w.out is a member, not a local variable, so without std::move the whole text would be copied
    // on return.
    return std::move(w.out);
}

std::string dumps_unicode(const Value &value) {
    DumpOptions o;
    o.ensure_ascii = false;
    return dumps(value, o);
}

// top_str applies to the outermost value alone, since the recursive calls pass false. The string a
// therefore prints bare through py_str, while a list holding it prints ['a']. One depth check at
// entry serves both lists and dicts.
static void write_repr(std::string &out, const Value &v, bool top_str, int depth = 0) {
    if (v.is_structured()) check_depth(depth + 1, " while getting the repr of an object");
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
                write_repr(out, item, false, depth + 1);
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
                write_repr(out, it.value(), false, depth + 1);
                first = false;
            }
            out += '}';
            break;
        }
        default:
            out += is_big_integer(v) ? big_integer_digits(v) : std::string("b''");
            break;
    }
}

// Stores the characters as they are, with no check that they form a number. Reader::number passes
// a lexeme that has already matched the integer grammar.
Value big_integer(std::string_view digits) {
    return Value::binary(Value::binary_t::container_type(digits.begin(), digits.end()), BIG_INTEGER_SUBTYPE);
}

// The order of the tests matters: get_binary throws on a value that is not binary, so is_binary
// must come first.
bool is_big_integer(const Value &value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == BIG_INTEGER_SUBTYPE;
}

// Signed and unsigned integers are both "int", because the Reader picks between them by sign
// alone.
const char *py_type_name(const Value &value) {
    switch (value.type()) {
        case Value::value_t::null:
            return "NoneType";
        case Value::value_t::boolean:
            return "bool";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
            return "int";
        case Value::value_t::number_float:
            return "float";
        case Value::value_t::string:
            return "str";
        case Value::value_t::array:
            return "list";
        case Value::value_t::object:
            return "dict";
        default:
            return is_big_integer(value) ? "int" : "bytes";
    }
}

// get_binary throws on a value that is not binary, but the subtype is not checked here, so callers
// test is_big_integer first.
std::string big_integer_digits(const Value &value) {
    const auto &bytes = value.get_binary();
    return std::string(bytes.begin(), bytes.end());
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

// The pointer leads into `record`, which keeps ownership; changing or destroying the record can
// invalidate it. A member that is present with the value null yields a pointer to that null, not
// nullptr.
const Value *member(const Value &record, const char *key) {
    if (!record.is_object()) return nullptr;
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

// The fallback stands in for an absent key, not for a null value: {"a": null} with key "a" returns
// null, as dict.get does.
Value get_or(const Value &record, const char *key, Value fallback) {
    const Value *v = member(record, key);
    return v ? *v : std::move(fallback);
}

// NaN is true and -0.0 is false, as in Python. Binary values fall to the default; a big integer
// that the Reader makes lies beyond 64 bits and so cannot be zero.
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

namespace {

// A reading of Python's json scanner (strict mode): the same grammar, the
// same error texts and the same positions, counted in code points.
class Reader {
  public:
    // s_ is a view, so the text must outlive the Reader. Positions inside the class are byte
    // offsets; fail converts them to code points for its messages.
    Reader(std::string_view text, const LoadOptions &options) : s_(text), opt_(options) {}

    Value document() {
        size_t i = skip_ws(0);
        Value v = value(i, 0);
        i = skip_ws(i);
        if (i != s_.size()) fail("Extra data", i);
        return v;
    }

  private:
    std::string_view s_;
    LoadOptions opt_;

    // Turns a byte offset into Python's position: line and column count from 1, char from 0, the
    // last two in code points. In ["é" x] the x is at byte 6, but é takes two bytes, so the
    // message says column 6 (char 5).
    [[noreturn]] void fail(const char *msg, size_t pos) const {
        std::string_view before = s_.substr(0, pos);
        size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
        size_t nl = before.rfind('\n');
        size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
        size_t col = text::cp_len(before.substr(line_start)) + 1;
        throw ValueError(std::string(msg) + ": line " + std::to_string(line) + " column " + std::to_string(col) +
                         " (char " + std::to_string(text::cp_len(before)) + ")");
    }

    // The bounds check lets callers probe at or past the end and simply get false.
    bool at(size_t i, char c) const { return i < s_.size() && s_[i] == c; }
    // substr throws when i is past the end, so i must be within the text; value has checked that.
    // A tail shorter than `word` compares unequal.
    bool has(size_t i, std::string_view word) const { return s_.substr(i, word.size()) == word; }

    size_t skip_ws(size_t i) const {
        while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t' || s_[i] == '\n' || s_[i] == '\r')) ++i;
        return i;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // One value starting at i (no white space before it); i moves past it.
    Value value(size_t &i, int depth) {
        if (i >= s_.size()) fail("Expecting value", i);
        // A word that merely begins like a literal, such as "nul", leaves the switch and reaches
        // number, which fails with "Expecting value" at the same position. A minus sign takes the
        // same way unless "-Infinity" follows.
        switch (s_[i]) {
            case '"':
                return string(i);
            case '{':
                // `depth` counts the containers already open. Testing before the call means the
                // recursion never enters a level beyond the limit.
                if (depth + 1 > NESTING_DEPTH_MAX)
                    throw RecursionError(
                        "maximum recursion depth exceeded while decoding a JSON object from a unicode string");
                return object(i, depth + 1);
            case '[':
                if (depth + 1 > NESTING_DEPTH_MAX)
                    throw RecursionError(
                        "maximum recursion depth exceeded while decoding a JSON array from a unicode string");
                return array(i, depth + 1);
            case 'n':
                // What follows the literal is not looked at here: for "nullx", i stops at the x
                // and document reports "Extra data".
                if (has(i, "null")) return i += 4, Value(nullptr);
                break;
            case 't':
                if (has(i, "true")) return i += 4, Value(true);
                break;
            case 'f':
                if (has(i, "false")) return i += 5, Value(false);
                break;
            case 'N':
                if (has(i, "NaN")) return i += 3, Value(std::numeric_limits<double>::quiet_NaN());
                break;
            case 'I':
                if (has(i, "Infinity")) return i += 8, Value(std::numeric_limits<double>::infinity());
                break;
            case '-':
                if (has(i, "-Infinity")) return i += 9, Value(-std::numeric_limits<double>::infinity());
                break;
        }
        return number(i);
    }

    // Takes the longest prefix that is a valid number and leaves the rest to the caller. "01"
    // reads as 0 with i on the 1, which at top level becomes "Extra data". A lone "-" fails at the
    // sign.
    Value number(size_t &i) {
        size_t start = i, p = i;
        if (at(p, '-')) ++p;
        if (p < s_.size() && s_[p] >= '1' && s_[p] <= '9') {
            while (p < s_.size() && digit(s_[p])) ++p;
        } else if (at(p, '0')) {
            ++p;
        } else {
            fail("Expecting value", start);
        }
        bool is_float = false;
        // The dot belongs to the number only if a digit follows, so "1." reads as the integer 1
        // and stops at the dot.
        if (at(p, '.') && p + 1 < s_.size() && digit(s_[p + 1])) {
            is_float = true;
            p += 2;
            while (p < s_.size() && digit(s_[p])) ++p;
        }
        if (at(p, 'e') || at(p, 'E')) {
            // Remembers where the exponent starts, so that an incomplete one can be given back:
            // "1e+" reads as 1 and p returns to the e.
            size_t e = p++;
            if (at(p, '+') || at(p, '-')) ++p;
            size_t digits = p;
            while (p < s_.size() && digit(s_[p])) ++p;
            if (p > digits)
                is_float = true;
            else
                p = e;
        }
        i = p;
        // strtoll, strtoull and strtod need a terminated string, which a view into the text does
        // not give.
        std::string lexeme(s_.substr(start, p - start));
        if (!is_float) {
            // The conversions set errno on overflow but do not clear it on success, so a leftover
            // value would look like a failure. The sign picks the type: "-5" becomes int64_t, "5"
            // becomes uint64_t.
            errno = 0;
            if (lexeme[0] == '-') {
                long long v = std::strtoll(lexeme.c_str(), nullptr, 10);
                if (errno == 0) return static_cast<int64_t>(v);
            } else {
                unsigned long long v = std::strtoull(lexeme.c_str(), nullptr, 10);
                // Unsigned as the JSON library's own parser gives it, which readers check for.
                if (errno == 0) return static_cast<uint64_t>(v);
            }
        }
        // Reached by integers outside 64 bits. 18446744073709551616, one past the largest
        // uint64_t, keeps its digits with exact_integers and otherwise goes on to strtod as a
        // double.
        if (!is_float && opt_.exact_integers) return big_integer(lexeme);
        // float() of the lexeme: correctly rounded, overflow to infinity as Python does.
        return std::strtod(lexeme.c_str(), nullptr);
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The first byte of `piece` that is not UTF-8; lone surrogates in their
    // three-byte form pass when they are kept.
    size_t invalid_at(std::string_view piece) const {
        size_t off = 0;
        // Each pass scans from `off`, so the result of utf8_invalid_at is relative to it and has
        // to be added back. After an accepted surrogate the scan resumes three bytes on.
        for (;;) {
            size_t bad = text::utf8_invalid_at(piece.substr(off));
            if (bad == std::string_view::npos) return bad;
            size_t at = off + bad;
            // Reads 0 beyond the end of the piece, so a truncated sequence fails the tests below
            // instead of reading out of range.
            auto byte = [&](size_t k) { return at + k < piece.size() ? static_cast<unsigned char>(piece[at + k]) : 0; };
            // Matches ED, then A0 to BF, then 80 to BF: the three-byte forms of U+D800 to U+DFFF
            // and nothing else.
            if (!opt_.carry_surrogates || byte(0) != 0xED || (byte(1) & 0xE0) != 0xA0 || (byte(2) & 0xC0) != 0x80)
                return at;
            off = at + 3;
        }
    }

    // Four hex digits at p, or -1.
    long hex4(size_t p) const {
        // There is no bounds check here: the caller must make sure that four bytes are available
        // from p.
        long v = 0;
        for (size_t k = 0; k < 4; ++k) {
            int h = hex_value(s_[p + k]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    }

    // A string whose opening quote is at i.
    std::string string(size_t &i) {
        // Kept because an unterminated string is reported at its opening quote, not where the text
        // ran out.
        const size_t begin = i;
        size_t p = i + 1;
        std::string out;
        for (;;) {
            size_t chunk = p;
            // Scans a run free of quotes and escapes so it can be checked and copied in one go.
            // Both stop characters are ASCII, so a run never ends inside a valid multi-byte
            // character.
            while (p < s_.size() && s_[p] != '"' && s_[p] != '\\') {
                if (static_cast<unsigned char>(s_[p]) <= 0x1f) fail("Invalid control character at", p);
                ++p;
            }
            if (p >= s_.size()) fail("Unterminated string starting at", begin);
            std::string_view piece = s_.substr(chunk, p - chunk);
            // This error gives a byte offset in the whole text, hence chunk + bad, rather than the
            // line and column of fail.
            if (size_t bad = invalid_at(piece); bad != std::string_view::npos)
                throw ValueError("invalid UTF-8 in a JSON string at byte " + std::to_string(chunk + bad));
            out += piece;
            if (s_[p] == '"') {
                i = p + 1;
                return out;
            }
            ++p;  // the backslash
            if (p >= s_.size()) fail("Unterminated string starting at", begin);
            char c = s_[p];
            if (c != 'u') {
                char decoded = 0;
                switch (c) {
                    case '"':
                    case '\\':
                    case '/':
                        decoded = c;
                        break;
                    case 'b':
                        decoded = '\b';
                        break;
                    case 'f':
                        decoded = '\f';
                        break;
                    case 'n':
                        decoded = '\n';
                        break;
                    case 'r':
                        decoded = '\r';
                        break;
                    case 't':
                        decoded = '\t';
                        break;
                    default:
                        // p - 1 is the backslash. fail does not return, so `decoded` is set
                        // whenever the switch is left.
                        fail("Invalid \\escape", p - 1);
                }
                out += decoded;
                ++p;
                continue;
            }
            ++p;  // past 'u'
            // Asks for one byte beyond the four digits, since a closing quote must still follow.
            // Text that ends right after the digits is thus reported as a bad escape, not as an
            // unterminated string.
            if (p + 4 >= s_.size()) fail("Invalid \\uXXXX escape", p - 1);
            long cp = hex4(p);
            if (cp < 0) fail("Invalid \\uXXXX escape", p - 1);
            p += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF && p + 6 < s_.size() && s_[p] == '\\' && s_[p + 1] == 'u') {
                long low = hex4(p + 2);
                if (low < 0) fail("Invalid \\uXXXX escape", p + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                }
            }
            // A value still in the surrogate range has found no partner. U+D83D becomes the bytes
            // ED A0 BD, the form that invalid_at also lets through under this option.
            if (cp >= 0xD800 && cp <= 0xDFFF && opt_.carry_surrogates) {
                // The three-byte form "surrogatepass" reads back.
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
                continue;
            }
            // p is already past the four digits, so p - 6 is the byte offset of the backslash.
            if (cp >= 0xD800 && cp <= 0xDFFF)
                throw ValueError("lone surrogate \\u escape not representable as UTF-8 at byte " +
                                 std::to_string(p - 6));
            text::append_utf8(out, static_cast<char32_t>(cp));
        }
    }

    // Called with i on the opening bracket; `depth` is this array's own level. i is updated at the
    // end, after the closing bracket has been found.
    Value array(size_t &i, int depth) {
        Value arr = Value::array();
        size_t p = skip_ws(i + 1);
        if (!at(p, ']')) {
            for (;;) {
                arr.push_back(value(p, depth));
                p = skip_ws(p);
                if (at(p, ']')) break;
                if (!at(p, ',')) fail("Expecting ',' delimiter", p);
                // After a comma the loop goes straight to value, so a trailing comma is refused:
                // [1,] fails with "Expecting value" at the closing bracket.
                p = skip_ws(p + 1);
            }
        }
        i = p + 1;
        return arr;
    }

    Value object(size_t &i, int depth) {
        Value rec = Value::object();
        // ordered_map finds keys by a linear search; large objects (tokenizer
        // vocabularies) index their keys here instead, appending in order.
        auto &members = rec.get_ref<Value::object_t &>();
        // Belongs to this one object and stays empty while it is small. It holds positions rather
        // than pointers, because appending may move the members.
        std::unordered_map<std::string, size_t> index;
        size_t p = skip_ws(i + 1);
        if (!at(p, '}')) {
            for (;;) {
                // Also catches a trailing comma: after the comma in {"a":1,} the closing brace is
                // not a quote.
                if (!at(p, '"')) fail("Expecting property name enclosed in double quotes", p);
                std::string key = string(p);
                p = skip_ws(p);
                if (!at(p, ':')) fail("Expecting ':' delimiter", p);
                p = skip_ws(p + 1);
                Value v = value(p, depth);
                set_member(members, index, std::move(key), std::move(v));
                p = skip_ws(p);
                if (at(p, '}')) break;
                if (!at(p, ',')) fail("Expecting ',' delimiter", p);
                p = skip_ws(p + 1);
            }
        }
        i = p + 1;
        return rec;
    }

    // A repeated key keeps its first position and takes the last value, as a Python dict does.
    static void set_member(Value::object_t &members, std::unordered_map<std::string, size_t> &index, std::string key,
                           Value v) {
        constexpr size_t LINEAR = 16;
        // Below 16 members a plain scan finds duplicates. Members are never removed here, so once
        // an object has reached 16 it stays on the index.
        if (members.size() < LINEAR) {
            for (auto &m : members)
                if (m.first == key) return void(m.second = std::move(v));
        } else {
            // True once per object, when a key arrives with 16 members already stored; those are
            // entered with their positions. Later keys keep the index in step with the list.
            if (index.empty())
                for (size_t k = 0; k < members.size(); ++k)
                    index.emplace((members.begin() + static_cast<std::ptrdiff_t>(k))->first, k);
            // members.size() is the position that emplace_back below will fill, so this must run
            // before it. The key is copied into the index because it is still needed for the
            // member. On a duplicate the stored position leads to the value to overwrite.
            auto [it, fresh] = index.emplace(key, members.size());
            if (!fresh) return void((members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(v));
        }
        members.emplace_back(std::move(key), std::move(v));
    }
};

}  // namespace

Value loads(std::string_view text, const LoadOptions &options) {
    // Checked before parsing, because the Reader does not treat these bytes as white space and
    // would answer "Expecting value" instead.
    if (text.starts_with("\xEF\xBB\xBF"))
        throw ValueError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    return Reader(text, options).document();
}

// exact_integers keeps its default of false, so integers beyond 64 bits come back as floats here.
Value loads_keeping_surrogates(std::string_view text) { return loads(text, LoadOptions{.carry_surrogates = true}); }

}  // namespace common
