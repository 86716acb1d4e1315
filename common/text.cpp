/*
 * Gives UTF-8 byte strings the operations Python has on str: decoding, character tests, stripping,
 * splitting, case mapping, number parsing and repr. Character-wise work goes through next_cp,
 * which moves forward by at least one byte even on malformed input, so the loops built on it end.
 * ASCII is decided inline and ICU is asked about the rest. The strip functions and both number
 * parsers share strip_if, differing only in the predicate. Functions returning string_view point
 * into the caller's text, which must outlive the result.
 */
#include "common/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/errors.hpp"

namespace common::text {

// ---- code points -------------------------------------------------------

char32_t next_cp(std::string_view s, size_t &pos) {
    // pos must be below s.size(), since the byte is read unchecked.
    auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    // The lead byte gives the length. A stray continuation byte, or a sequence the end of the text
    // cuts off, yields U+FFFD and uses up one byte.
    int len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
    if (len == 1 || pos + len > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte, four of them for length 3. EA B0 80 starts
    // as 0xA, grows to 0x2B0 and ends as U+AC00.
    char32_t cp = b0 & (0x7F >> len);
    for (int i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is skipped, so a good character right after a broken one is still
            // decoded.
            ++pos;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    pos += len;
    return cp;
}

void append_utf8(std::string &out, char32_t cp) {
    // The limits are what 7, 11 and 16 payload bits can hold, which gives the shortest form.
    // U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // The byte count is an upper bound on the code points, so the loop does not reallocate.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) out += next_cp(s, i);
    return out;
}

std::string from_u32(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

size_t utf8_invalid_at(std::string_view s) {
    // Stricter than next_cp: overlong forms, surrogates and values above U+10FFFF are refused too.
    // The result is the offset where the first bad sequence starts, or npos when there is none, as
    // for empty text.
    size_t i = 0, n = s.size();
    while (i < n) {
        auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        char32_t min;
        // C0 and C1 could only begin overlong forms, and lead bytes above F4 only values past
        // U+10FFFF, so both ranges fall through to the error.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            len = 2;
            min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            len = 3;
            min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            len = 4;
            min = 0x10000;
        } else {
            return i;
        }
        if (i + len > n) return i;
        char32_t cp = b0 & (0x7F >> len);
        for (size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (b & 0x3F);
        }
        // min catches overlong forms that the lead byte does not reveal: E0 80 80 decodes to 0,
        // below 0x800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += len;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view s) { return utf8_invalid_at(s) == std::string_view::npos; }

size_t cp_len(std::string_view s) {
    // Counted eight bytes at a time (bytes that are not continuation bytes
    // 10xxxxxx): chunking measures every piece at every level.
    size_t n = 0, i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        // memcpy reads the word at any alignment, and byte order does not matter to a count.
        std::memcpy(&w, s.data() + i, 8);
        // Each byte with bit 7 set and bit 6 clear leaves a 1 in its lowest bit. The
        // multiplication adds the eight ones into the top byte, where at most 8 fits easily. Two
        // three-byte characters and two ASCII letters have 4 continuation bytes, so 8 - 4 = 4 code
        // points.
        uint64_t continuation = (w >> 7) & ~(w >> 6) & 0x0101010101010101ULL;
        n += 8 - static_cast<size_t>((continuation * 0x0101010101010101ULL) >> 56);
    }
    for (; i < s.size(); ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    return n;
}

size_t byte_offset(std::string_view s, size_t cp_index) {
    // Each round passes one lead byte and its continuation bytes. An index beyond the end gives
    // s.size(), so the result can go straight to substr.
    size_t i = 0, k = 0;
    while (i < s.size() && k < cp_index) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++k;
    }
    return i;
}

size_t cp_index(std::string_view s, size_t byte_pos) {
    // Positions past the end count the whole text. A position inside a character counts that
    // character, as its lead byte lies before it.
    if (byte_pos > s.size()) byte_pos = s.size();
    return cp_len(s.substr(0, byte_pos));
}

std::string cp_slice(std::string_view s, size_t start, size_t stop) {
    // Indexes are code points, and npos as stop means up to the end. The end is searched from b
    // onward, which saves walking the prefix twice: for "abcde" from 1 to 3, b is 1 and e is 1 + 2
    // = 3, giving "bc".
    size_t b = byte_offset(s, start);
    if (stop == std::string::npos) return std::string(s.substr(b));
    if (stop <= start) return {};
    size_t e = b + byte_offset(s.substr(b), stop - start);
    return std::string(s.substr(b, e - b));
}

// ---- character classes -------------------------------------------------

bool is_space(char32_t c) {
    // U+001C to U+001F count as white space here, as in str.isspace(); number parsing takes them
    // out again in is_number_space.
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_decimal(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

int decimal_value(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
    // Digits of other scripts map to their value, so Arabic-Indic U+0663 gives 3.
    return u_charDigitValue(static_cast<UChar32>(c));
}

bool is_digit(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    // Wider than is_decimal: superscript two, U+00B2, passes here although decimal_value gives -1
    // for it.
    int t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return t == U_NT_DECIMAL || t == U_NT_DIGIT;
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    // Wider again than is_digit: fractions such as U+00BD count.
    int t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    return t == U_NT_DECIMAL || t == U_NT_DIGIT || t == U_NT_NUMERIC;
}

bool is_alpha(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return true;
        default:
            return false;
    }
}

bool is_alnum(char32_t c) { return is_alpha(c) || is_numeric(c); }
bool is_word(char32_t c) { return c == '_' || is_alnum(c); }

bool is_printable(char32_t c) {
    if (c < 0x80) return c >= 0x20 && c < 0x7F;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        // Space separators beyond ASCII are unprintable, so repr escapes a no-break space, while
        // the ASCII blank has already passed above.
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

template <class Pred>
static bool all_of(std::string_view s, Pred pred) {
    // Empty text is false, as with Python's str methods; the loop alone would call it true.
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size();)
        if (!pred(next_cp(s, i))) return false;
    return true;
}

bool isspace(std::string_view s) { return all_of(s, is_space); }
bool isdigit(std::string_view s) { return all_of(s, is_digit); }
bool isnumeric(std::string_view s) { return all_of(s, is_numeric); }
bool isdecimal(std::string_view s) { return all_of(s, is_decimal); }
bool isalnum(std::string_view s) { return all_of(s, is_alnum); }
bool isalpha(std::string_view s) { return all_of(s, is_alpha); }

// ---- strip / split -----------------------------------------------------

// Byte offset just past the last code point of s[0:end) (end on a boundary).
static size_t prev_cp_start(std::string_view s, size_t end) {
    // Steps back over continuation bytes to the lead byte of the character that ends at end. end
    // must be above zero, or the subtraction wraps.
    size_t i = end - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}

template <class Pred>
static std::string_view strip_if(std::string_view s, Pred pred, bool left, bool right) {
    // b and e only move over whole characters the predicate accepts. The left side goes first and
    // the right side stops at b, so text that matches throughout gives an empty view. For "  a " b
    // reaches 2, e drops from 4 to 3, and "a" is left.
    size_t b = 0, e = s.size();
    if (left) {
        while (b < e) {
            size_t p = b;
            if (!pred(next_cp(s, p))) break;
            b = p;
        }
    }
    if (right) {
        while (e > b) {
            // e > b makes e nonzero, as prev_cp_start needs. q takes the advance of next_cp so
            // that p keeps the character's start.
            size_t p = prev_cp_start(s, e), q = p;
            if (!pred(next_cp(s, q))) break;
            e = p;
        }
    }
    return s.substr(b, e - b);
}

std::string_view strip(std::string_view s) { return strip_if(s, is_space, true, true); }
std::string_view lstrip(std::string_view s) { return strip_if(s, is_space, true, false); }
std::string_view rstrip(std::string_view s) { return strip_if(s, is_space, false, true); }

static auto in_set(std::string_view chars) {
    std::u32string set = to_u32(chars);
    // The set is captured by copy because the local one ends with this call. It is a set of single
    // code points, not a prefix or suffix to match as a whole.
    return [set](char32_t c) { return set.find(c) != std::u32string::npos; };
}

std::string_view strip_chars(std::string_view s, std::string_view chars) {
    return strip_if(s, in_set(chars), true, true);
}
std::string_view lstrip_chars(std::string_view s, std::string_view chars) {
    return strip_if(s, in_set(chars), true, false);
}
std::string_view rstrip_chars(std::string_view s, std::string_view chars) {
    return strip_if(s, in_set(chars), false, true);
}

std::vector<std::string_view> split_views(std::string_view s, size_t at_most) {
    std::vector<std::string_view> out;
    size_t i = 0, n = s.size();
    // Reaching at_most ends the scan and leaves the remaining text out: "a b c" with 2 gives "a"
    // and "b", not "a" and "b c".
    while (i < n && out.size() < at_most) {
        size_t p = i;
        while (p < n) {
            size_t q = p;
            if (!is_space(next_cp(s, q))) break;
            p = q;
        }
        // Only white space was left, so trailing blanks add no empty word.
        if (p >= n) break;
        size_t start = p;
        while (p < n) {
            size_t q = p;
            if (is_space(next_cp(s, q))) break;
            p = q;
        }
        out.push_back(s.substr(start, p - start));
        i = p;
    }
    return out;
}

std::vector<std::string> split(std::string_view s) {
    std::vector<std::string_view> views = split_views(s);
    return {views.begin(), views.end()};
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
    std::vector<std::string> out;
    size_t start = 0;
    // A negative maxsplit means no limit. Each piece pushed is one split made, so "a,b,c" with 1
    // gives "a" and "b,c".
    while (maxsplit < 0 || static_cast<int>(out.size()) < maxsplit) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) break;
        out.emplace_back(s.substr(start, p - start));
        start = p + sep.size();
    }
    // The remainder is added even when empty: "a," gives "a" and "", and empty text gives one
    // empty piece.
    out.emplace_back(s.substr(start));
    return out;
}

static bool is_line_break(char32_t c) {
    // The set str.splitlines() breaks on, wider than the one universal_lines uses.
    switch (c) {
        case '\n':
        case '\r':
        case 0x0B:
        case 0x0C:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    std::vector<std::string> out;
    size_t i = 0, start = 0, n = s.size();
    while (i < n) {
        size_t p = i;
        char32_t c = next_cp(s, p);
        if (!is_line_break(c)) {
            i = p;
            continue;
        }
        size_t eol = p;
        // CR LF is one break, so eol moves past both bytes.
        if (c == '\r' && p < n && s[p] == '\n') eol = p + 1;
        // i is where the break starts and eol where it ends. In "a\r\nb" they are 1 and 3, giving
        // "a", or "a\r\n" with keepends.
        out.emplace_back(s.substr(start, (keepends ? eol : i) - start));
        start = i = eol;
    }
    // A break at the very end adds no empty line: "a\n" is one line.
    if (start < n) out.emplace_back(s.substr(start));
    return out;
}

std::vector<std::string> universal_lines(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0, i = 0, n = s.size();
    while (i < n) {
        // Only LF, CR and CR LF end a line here, so U+2028 stays inside one. Plain byte tests
        // suffice, as these values do not occur within a multi-byte character.
        if (s[i] == '\n' || s[i] == '\r') {
            out.emplace_back(s.substr(start, i - start));
            i += (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
            start = i;
        } else {
            ++i;
        }
    }
    if (start < n) out.emplace_back(s.substr(start));
    return out;
}

std::string universal_newlines(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r') {
            out += '\n';
            // The LF of a CR LF pair is skipped, since its CR has already written the line feed.
            if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string join(const std::vector<std::string> &parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    if (from.empty()) {
        // Python inserts `to` between every code point and at both ends.
        out += to;
        // "ab" with "-" becomes "-a-b-"; empty text gives `to` once. Stepping by code point keeps
        // multi-byte characters whole.
        for (size_t i = 0; i < s.size();) {
            size_t p = i;
            next_cp(s, p);
            out += s.substr(i, p - i);
            out += to;
            i = p;
        }
        return out;
    }
    size_t start = 0;
    for (;;) {
        size_t p = s.find(from, start);
        if (p == std::string_view::npos) break;
        out += s.substr(start, p - start);
        out += to;
        // The search goes on in the source after the match, so text that `to` brings in is not
        // replaced again.
        start = p + from.size();
    }
    out += s.substr(start);
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }
bool contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// ---- case mapping ------------------------------------------------------

static bool is_ascii(std::string_view s) {
    // unsigned char makes bytes from 0x80 up compare as large values even where plain char is
    // signed.
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // Bytes of multi-byte characters lie outside A to Z, so non-ASCII text passes through
    // unchanged.
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Case mapping rarely changes a text's length, so each buffer starts at the
// input's size and is sized exactly on the rare overflow: a buffer sized for
// the worst case would be zeroed and touched in full, which on a text of
// megabytes costs more than the mapping itself. Valid UTF-8 is mapped as it
// stands; anything else goes through UTF-16 first, where each ill-formed
// sequence becomes U+FFFD.
static std::string icu_case(std::string_view s, bool to_lower) {
    if (is_valid_utf8(s)) {
        // Opened on first use, with static initialization keeping racing threads to one open, then
        // kept and shared. If opening fails root is null and the UTF-16 route below does the work.
        static const UCaseMap *const root = [] {
            UErrorCode err = U_ZERO_ERROR;
            return ucasemap_open("", 0, &err);
        }();
        if (root) {
            auto fn = to_lower ? ucasemap_utf8ToLower : ucasemap_utf8ToUpper;
            std::string out(s.size() + 16, '\0');
            UErrorCode err = U_ZERO_ERROR;
            int32_t n =
                fn(root, out.data(), static_cast<int32_t>(out.size()), s.data(), static_cast<int32_t>(s.size()), &err);
            // On overflow ICU still returns the length needed, so the second call gets a buffer of
            // exactly that size. err must be cleared first, because ICU functions do nothing when
            // handed a failure code.
            if (err == U_BUFFER_OVERFLOW_ERROR) {
                out.assign(static_cast<size_t>(n), '\0');
                err = U_ZERO_ERROR;
                n = fn(root, out.data(), n, s.data(), static_cast<int32_t>(s.size()), &err);
            }
            if (U_SUCCESS(err)) {
                out.resize(static_cast<size_t>(n));
                return out;
            }
        }
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t u16len = 0;
    // A measuring call with no output buffer: it sets u16len and reports an overflow, which is why
    // err is reset before the real conversion.
    u_strFromUTF8WithSub(nullptr, 0, &u16len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
    err = U_ZERO_ERROR;
    std::u16string src(static_cast<size_t>(u16len), u'\0');
    u_strFromUTF8WithSub(reinterpret_cast<UChar *>(src.data()), u16len, nullptr, s.data(),
                         static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
    auto fn = to_lower ? u_strToLower : u_strToUpper;
    std::u16string dst(src.size() + 16, u'\0');
    err = U_ZERO_ERROR;
    int32_t n = fn(reinterpret_cast<UChar *>(dst.data()), static_cast<int32_t>(dst.size()),
                   reinterpret_cast<const UChar *>(src.data()), static_cast<int32_t>(src.size()), "", &err);
    // A mapping may lengthen the text beyond the 16 spare units, as when sharp s becomes "SS"; n
    // then holds the size for the retry.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        dst.assign(static_cast<size_t>(n), u'\0');
        err = U_ZERO_ERROR;
        n = fn(reinterpret_cast<UChar *>(dst.data()), n, reinterpret_cast<const UChar *>(src.data()),
               static_cast<int32_t>(src.size()), "", &err);
    }
    std::string out(s.size() + 16, '\0');
    int32_t out_len = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, reinterpret_cast<const UChar *>(dst.data()), n,
                &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(out_len), '\0');
        err = U_ZERO_ERROR;
        u_strToUTF8(out.data(), out_len, &out_len, reinterpret_cast<const UChar *>(dst.data()), n, &err);
    }
    // Cuts off the unused rest of the buffer, which would otherwise show as trailing NUL bytes.
    out.resize(static_cast<size_t>(out_len));
    return out;
}

std::string lower(std::string_view s) { return is_ascii(s) ? ascii_lower(s) : icu_case(s, true); }

std::string upper(std::string_view s) {
    if (!is_ascii(s)) return icu_case(s, false);
    std::string out(s);
    for (char &c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// ---- numbers -----------------------------------------------------------

// Digits as ASCII with '_' removed, following Python's rule that an underscore
// must stand between two digits. Returns false on a malformed run.
static bool ascii_digits(std::string_view s, size_t &i, std::string &out) {
    bool prev_digit = false, any = false;
    while (i < s.size()) {
        size_t p = i;
        char32_t c = next_cp(s, p);
        int d = decimal_value(c);
        if (d >= 0) {
            // Any script's decimal digits are folded to ASCII, so the parsers can hand the result
            // to from_chars or strtod.
            out += static_cast<char>('0' + d);
            prev_digit = any = true;
        } else if (c == '_') {
            if (!prev_digit) return false;
            size_t q = p;
            // Looks one character ahead: "1_000" passes as "1000", while "1__0" and "1_" fail.
            if (q >= s.size() || decimal_value(next_cp(s, q)) < 0) return false;
            prev_digit = false;
        } else {
            // Any other character ends the run with i on it, and the caller decides whether it may
            // stand there.
            break;
        }
        i = p;
    }
    return any;
}

// int() and float() skip Unicode whitespace around the number, but of the ASCII
// characters only " \t\n\v\f\r": U+001C..U+001F, which str.isspace() counts,
// make the text invalid there.
static bool is_number_space(char32_t c) { return is_space(c) && !(c >= 0x1C && c <= 0x1F); }

static std::string_view strip_number(std::string_view s) { return strip_if(s, is_number_space, true, true); }

std::optional<int64_t> try_parse_int(std::string_view s) {
    std::string_view t = strip_number(s);
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    std::string digits;
    // Nothing may follow the digits: "12a" stops with i at 2 of 3 and is refused.
    if (!ascii_digits(t, i, digits) || i != t.size()) return std::nullopt;
    uint64_t v = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A magnitude beyond 64 bits comes back as an error code and gives nullopt.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    if (neg) {
        // The negative range reaches one further than the positive: -9223372036854775808 has
        // magnitude INT64_MAX + 1. Negating while still unsigned avoids signed overflow for it.
        if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - v);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
}

int64_t parse_int(std::string_view s) {
    if (auto v = try_parse_int(s)) return *v;
    throw ValueError("invalid literal for int() with base 10: " + repr(s));
}

std::optional<double> try_parse_float(std::string_view s) {
    std::string_view t = strip_number(s);
    size_t i = 0;
    std::string clean;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
    std::string rest = ascii_lower(t.substr(i));
    // The words are compared whole and in lower case, after the sign, so "-Infinity" works and
    // "infx" goes on to fail as a number.
    if (rest == "inf" || rest == "infinity" || rest == "nan") {
        double v = rest == "nan" ? std::nan("") : HUGE_VAL;
        return clean == "-" ? -v : v;
    }
    bool int_part = ascii_digits(t, i, clean);
    bool frac_part = false;
    if (i < t.size() && t[i] == '.') {
        clean += '.';
        ++i;
        size_t before = i;
        frac_part = ascii_digits(t, i, clean);
        // A false result after i has moved means digits followed by a misplaced underscore. If i
        // did not move there are simply no fraction digits, which "5." allows.
        if (!frac_part && i != before) return std::nullopt;
    }
    // One side of the point is enough, so "5." and ".5" pass and "." alone does not.
    if (!int_part && !frac_part) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        clean += 'e';
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) clean += t[i++];
        // An exponent sign needs digits after it: "1e" and "1e+" are refused.
        if (!ascii_digits(t, i, clean)) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    return std::strtod(clean.c_str(), nullptr);
}

double parse_float(std::string_view s) {
    if (auto v = try_parse_float(s)) return *v;
    throw ValueError("could not convert string to float: " + repr(s));
}

std::string float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back as the same double,
    // which is also what Python's repr shows.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e(+|-)XX
    bool neg = sci[0] == '-';
    size_t epos = sci.find('e');
    std::string mant = sci.substr(neg ? 1 : 0, epos - (neg ? 1 : 0));
    int exp = std::atoi(sci.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    // decpt is the number of digits before the decimal point. 1500.0 arrives as "1.5e+03": digits
    // "15", exp 3, decpt 4, so two zeros and ".0" are added for "1500.0".
    int decpt = exp + 1;
    std::string out = neg ? "-" : "";
    // Python's bounds for plain notation: 0.0001 has decpt -3 and stays plain, 0.00001 has -4 and
    // becomes "1e-05", and 1e16 has 17 and becomes "1e+16".
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-decpt), '0');
            out += digits;
        } else if (static_cast<size_t>(decpt) >= digits.size()) {
            out += digits;
            out.append(static_cast<size_t>(decpt) - digits.size(), '0');
            out += ".0";
        } else {
            // The point falls inside the digits: 12.5 has digits "125" and decpt 2.
            out += digits.substr(0, static_cast<size_t>(decpt));
            out += '.';
            out += digits.substr(static_cast<size_t>(decpt));
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += e;
    }
    return out;
}

std::string format_fixed(double v, int decimals) {
    // Handled before printf, whose spelling of NaN may carry a sign.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string format_thousands(int64_t n) {
    // Negated as unsigned, because the magnitude of INT64_MIN does not fit int64_t.
    uint64_t magnitude = n < 0 ? 0ULL - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string digits = std::to_string(magnitude);
    std::string out;
    int count = 0;
    // Built from the last digit so that groups of three count from the right, then reversed:
    // -1234567 is collected as "765,432,1-". Testing count first keeps a comma from standing
    // before any digit.
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (count && count % 3 == 0) out += ',';
        out += *it;
        ++count;
    }
    if (n < 0) out += '-';
    return std::string(out.rbegin(), out.rend());
}

double py_round(double v, int ndigits) {
    if (!std::isfinite(v)) return v;
    char buf[512];
    // Rounding through decimal text uses the exact binary value: 2.675 is stored slightly below
    // that, so two digits give 2.67. Scaling by 100 first could round it up.
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, v);
    return std::strtod(buf, nullptr);
}

std::string repr(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are used only when the text has a single quote and no double one. With both
    // present it stays in single quotes, and the single ones inside are escaped.
    char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (size_t i = 0; i < s.size();) {
        char32_t c = next_cp(s, i);
        char buf[16];
        if (c == static_cast<char32_t>(quote) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c < 0x80 || is_printable(c)) {
            append_utf8(out, c);
        } else if (c <= 0xFF) {
            std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
            out += buf;
        } else if (c <= 0xFFFF) {
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
            out += buf;
        } else {
            std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
            out += buf;
        }
    }
    out += quote;
    return out;
}

}  // namespace common::text
