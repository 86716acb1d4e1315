/*
 * Runs Python-syntax regular expressions on PCRE2. The Regex constructor has Translator rewrite
 * the pattern, compiles the result and keeps it in a shared CompiledPattern that its Match objects
 * hold as well. Single matches go through run_at(), iterating operations through scan(), and both
 * reach PCRE2 in exec(), which skips the UTF-8 check because Subject has made it. Offsets are
 * bytes inside; code-point positions are counted from an anchor on request. NativeRegex shares
 * exec() but compiles its pattern untranslated.
 */
#include "common/regex.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"

// Has to precede pcre2.h: it makes the unsuffixed names stand for the 8-bit library, which is the
// one that reads UTF-8.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cstring>

namespace common::regex {

// ---- the compiled pattern ------------------------------------------------

struct CompiledPattern {
    // Owned and freed by the destructor. Matches share the struct through shared_ptr, so the code
    // lives as long as the last Regex or Match that refers to it.
    pcre2_code *code = nullptr;
    std::string pattern;  // as the caller wrote it (Python syntax)
    // The caller's flags plus those the pattern sets inline.
    unsigned flags = 0;
    // Capturing groups without the whole match, so an offset vector has groups + 1 pairs.
    // NativeRegex leaves it 0.
    size_t groups = 0;
    std::vector<std::pair<std::string, size_t>> names;  // in group-number order
    ~CompiledPattern() {
        if (code) pcre2_code_free(code);
    }
};

namespace {

// Python's str.isspace() set, as the body of a PCRE2 character class.
constexpr const char *PY_SPACE_CLASS_BODY =
    "\\t\\n\\x0b\\x0c\\r\\x1c-\\x20\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
// re.ASCII's \s: [ \t\n\r\f\v].
constexpr const char *ASCII_SPACE_CLASS_BODY = "\\t\\n\\x0b\\x0c\\r\\x20";

[[noreturn]] void fail(std::string_view pattern, const std::string &what) {
    throw ValueError(what + " in pattern " + text::repr(pattern));
}

// Plain range tests, independent of the locale. A byte of a multi-byte character satisfies none of
// them, also where char is signed and the byte is negative.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_verbose_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// U+1F600 gives \x{1f600}. The braces end the number, so a digit that follows in the pattern is
// not drawn into it.
std::string hex_escape(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(cp));
    return buf;
}

// Turns a Python-syntax pattern into PCRE2 syntax with the same meaning:
// \s/\S carry Python's white-space set (also inside classes), \Z is PCRE2's \z,
// \v is the VT character, \uXXXX/\UXXXXXXXX/\N{name}/octal become \x{..},
// group references become \g{n}, {,n} becomes {0,n}, a literal [ inside a class
// cannot start a POSIX class, and VERBOSE white space and comments are dropped
// here (with Python's white-space set) rather than by PCRE2_EXTENDED.
// Escapes of ASCII letters that Python does not know are errors, as in Python.
class Translator {
  public:
    // flags is held by reference: inline flags such as (?i) are added to the caller's variable
    // during run(), so it has its final value only afterwards.
    Translator(std::string_view pattern, unsigned &flags) : p_(pattern), flags_(flags) {}

    std::string run() {
        // Must come first, since VERBOSE and ASCII change how the rest of the pattern is
        // translated.
        read_global_flags();
        while (i_ < p_.size()) outside();
        return out_;
    }

  private:
    std::string_view p_;
    unsigned &flags_;
    size_t i_ = 0;
    std::string out_;

    const char *space_body() const { return (flags_ & ASCII) ? ASCII_SPACE_CLASS_BODY : PY_SPACE_CLASS_BODY; }

    // Python 3.11 takes global inline flags only at the start: (?aiLmsux).
    void read_global_flags() {
        // Loops because several flag groups may follow one another: "(?i)(?s)a" sets both flags
        // and leaves i_ at 8, on the a.
        for (;;) {
            if (p_.substr(i_, 2) != "(?") return;
            size_t j = i_ + 2;
            unsigned add = 0;
            // strchr also finds the terminating zero of its own string, so a zero byte in the
            // pattern is excluded explicitly.
            while (j < p_.size() && std::strchr("aiLmsux", p_[j]) && p_[j] != '\0') {
                switch (p_[j]) {
                    case 'a':
                        add |= ASCII;
                        break;
                    case 'i':
                        add |= IGNORECASE;
                        break;
                    case 'm':
                        add |= MULTILINE;
                        break;
                    case 's':
                        add |= DOTALL;
                        break;
                    case 'x':
                        add |= VERBOSE;
                        break;
                    case 'u':
                        break;
                    case 'L':
                        fail(p_, "bad inline flags: cannot use 'L' flag with a str pattern");
                }
                ++j;
            }
            // Nothing has been stored yet at this point: the flags gathered in add are dropped and
            // i_ still stands on the parenthesis, so "(?i:a)" is copied by outside() and its scope
            // is left to PCRE2.
            if (j == i_ + 2 || j >= p_.size() || p_[j] != ')') return;  // scoped flags or another group
            flags_ |= add;
            i_ = j + 1;
        }
    }

    // Reads exactly n hex digits after position i_ (which is past the escape letter).
    char32_t read_hex(size_t n, std::string_view esc) {
        if (i_ + n > p_.size()) fail(p_, "incomplete escape " + std::string(esc));
        char32_t v = 0;
        for (size_t k = 0; k < n; ++k) {
            char c = p_[i_ + k];
            if (!is_hex(c)) fail(p_, "incomplete escape " + std::string(esc) + std::string(p_.substr(i_, k)));
            // c | 0x20 folds an upper-case letter to lower case, so both F and f give 15.
            v = v * 16 + static_cast<char32_t>(is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        i_ += n;
        return v;
    }

    char32_t read_named_char() {
        if (i_ >= p_.size() || p_[i_] != '{') fail(p_, "missing {");
        size_t close = p_.find('}', i_);
        if (close == std::string_view::npos) fail(p_, "missing }, unterminated name");
        // ICU's names are upper case while the pattern may use either case; the error message
        // below quotes the name as written.
        std::string name = text::upper(p_.substr(i_ + 1, close - i_ - 1));
        UErrorCode err = U_ZERO_ERROR;
        UChar32 cp = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &err);
        if (U_FAILURE(err)) {
            // ICU functions return at once when handed a failed status, so it is reset before
            // names are looked up among the formal aliases.
            err = U_ZERO_ERROR;
            cp = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &err);
        }
        if (U_FAILURE(err) || cp < 0)
            fail(p_, "undefined character name '" + std::string(p_.substr(i_ + 1, close - i_ - 1)) + "'");
        i_ = close + 1;
        return static_cast<char32_t>(cp);
    }

    // One escape after the backslash at i_-1 that means the same inside and
    // outside a class; returns false when the caller must handle it.
    bool common_escape(char c, std::string &dst) {
        // The letter itself has been consumed, as read_hex() and read_named_char() start at i_.
        // Text goes to dst because a class collects its body apart from out_. False means nothing
        // was written or consumed.
        switch (c) {
            case 'a':
                dst += "\\x07";
                return true;
            case 'f':
                dst += "\\f";
                return true;
            case 'n':
                dst += "\\n";
                return true;
            case 'r':
                dst += "\\r";
                return true;
            case 't':
                dst += "\\t";
                return true;
            case 'v':
                dst += "\\x0b";
                return true;  // PCRE2's \v is a class
            case 'x':
                dst += hex_escape(read_hex(2, "\\x"));
                return true;
            case 'u':
                dst += hex_escape(read_hex(4, "\\u"));
                return true;
            case 'U': {
                char32_t v = read_hex(8, "\\U");
                if (v > 0x10FFFF) fail(p_, "bad escape \\U");
                dst += hex_escape(v);
                return true;
            }
            case 'N':
                dst += hex_escape(read_named_char());
                return true;
            case 'd':
            case 'D':
            case 'w':
            case 'W':
                // Passed on as they are; whether they cover Unicode or ASCII is settled by
                // PCRE2_UCP in the Regex constructor.
                dst += '\\';
                dst += c;
                return true;
            default:
                return false;
        }
    }

    // Octal escape whose first digit was already consumed (value so far v).
    void octal_tail(char32_t v, size_t max_more, std::string &dst, std::string_view esc_start) {
        // For \101 the caller passes v = 1 and the loop makes 8, then 65, written as \x{41}. The
        // digit limit keeps a fourth digit out of the escape. \400 would be 256 and is refused.
        size_t k = 0;
        while (k < max_more && i_ < p_.size() && is_octal(p_[i_])) {
            v = v * 8 + static_cast<char32_t>(p_[i_] - '0');
            ++i_;
            ++k;
        }
        if (v > 0377) fail(p_, "octal escape value " + std::string(esc_start) + " outside of range 0-0o377");
        dst += hex_escape(v);
    }

    void append_plain_char(std::string &dst) {
        // Copies one code point (a non-ASCII one whole) after a backslash as a literal.
        size_t start = i_;
        text::next_cp(p_, i_);
        std::string_view cp = p_.substr(start, i_ - start);
        // An ASCII character keeps its backslash, since \. and . differ. A non-ASCII one has no
        // special meaning in a pattern and goes without.
        if (cp.size() == 1) dst += '\\';
        dst.append(cp);
    }

    // Translates one construct at i_ and moves past it. Each branch consumes at least one byte or
    // throws, which is what ends the loop in run().
    void outside() {
        char c = p_[i_];
        if ((flags_ & VERBOSE) && is_verbose_space(c)) {
            ++i_;
            return;
        }
        // Stops on the newline, which the white-space branch drops on the next call.
        if ((flags_ & VERBOSE) && c == '#') {
            while (i_ < p_.size() && p_[i_] != '\n') ++i_;
            return;
        }
        switch (c) {
            case '\\':
                escape_outside();
                return;
            case '[':
                klass();
                return;
            case '{':
                brace();
                return;
            case '(':
                // Dropped up to the first closing parenthesis; comments do not nest.
                if (p_.substr(i_, 3) == "(?#") {
                    size_t close = p_.find(')', i_);
                    if (close == std::string_view::npos) fail(p_, "missing ), unterminated comment");
                    i_ = close + 1;
                    return;
                }
                // PCRE2 reads (* as the start of a verb such as (*ACCEPT). Python sees a
                // quantifier with nothing before it, so the pattern is refused here.
                if (i_ + 1 < p_.size() && p_[i_ + 1] == '*') fail(p_, "nothing to repeat");
                if (p_.substr(i_, 2) == "(?") {
                    size_t j = i_ + 2;
                    while (j < p_.size() && p_[j] != '\0' && std::strchr("aiLmsux", p_[j])) ++j;
                    if (j > i_ + 2 && j < p_.size() && p_[j] == ')')
                        fail(p_, "global flags not at the start of the expression");
                }
                // Just the parenthesis is copied. What follows, such as ?: or ?P<name>, is plain
                // text to this class and reaches PCRE2 through later calls, since PCRE2 accepts
                // Python's named-group syntax.
                out_ += '(';
                ++i_;
                return;
            default: {
                // A multi-byte character is copied whole, so i_ stays on a character boundary.
                size_t start = i_;
                text::next_cp(p_, i_);
                out_.append(p_.substr(start, i_ - start));
            }
        }
    }

    void escape_outside() {
        ++i_;
        if (i_ >= p_.size()) fail(p_, "bad escape (end of pattern)");
        char c = p_[i_];
        if (c == 's' || c == 'S') {
            ++i_;
            // Python counts \x1c to \x1f as white space, which PCRE2's own \s does not, so the set
            // is spelled out as a class.
            out_ += c == 's' ? "[" : "[^";
            out_ += space_body();
            out_ += ']';
            return;
        }
        if (c == 'Z') {
            ++i_;
            // In PCRE2 \Z also matches before a final newline; \z is the very end of the text,
            // which is what Python's \Z means.
            out_ += "\\z";
            return;
        }
        if (c == 'A' || c == 'b' || c == 'B') {
            ++i_;
            out_ += '\\';
            out_ += c;
            return;
        }
        if (c == '0') {
            // At most two more octal digits belong to the escape: \0123 is the character 012
            // followed by a literal 3.
            ++i_;
            octal_tail(0, 2, out_, "\\0");
            return;
        }
        if (is_digit(c)) {
            // \ddd with three octal digits is a character; otherwise a group reference (1 or 2 digits).
            if (i_ + 2 < p_.size() && is_octal(c) && is_octal(p_[i_ + 1]) && is_octal(p_[i_ + 2])) {
                std::string esc(p_.substr(i_ - 1, 4));
                i_ += 1;
                octal_tail(static_cast<char32_t>(c - '0'), 2, out_, esc);
                return;
            }
            // \129 is no octal escape because of the 9, so it becomes group 12 and then a literal
            // 9. The braces in \g{12} keep the two apart. A group that does not exist is left for
            // PCRE2 to reject at compile time.
            size_t n = static_cast<size_t>(c - '0');
            ++i_;
            if (i_ < p_.size() && is_digit(p_[i_])) n = n * 10 + static_cast<size_t>(p_[i_++] - '0');
            out_ += "\\g{" + std::to_string(n) + "}";
            return;
        }
        ++i_;
        if (common_escape(c, out_)) return;
        if (is_ascii_letter(c)) fail(p_, std::string("bad escape \\") + c);
        // Back onto the character after the backslash, because append_plain_char() needs the first
        // byte of a multi-byte character.
        --i_;
        append_plain_char(out_);
    }

    // Python 3.11 reads {,n} as {0,n}; PCRE2 10.42 would read it as literal text.
    void brace() {
        // {,3} becomes {0,3} and {,} becomes {0,}. For any other text just the brace is copied,
        // and the digits after it follow as ordinary characters.
        size_t j = i_ + 1;
        if (j < p_.size() && p_[j] == ',') {
            size_t k = j + 1;
            while (k < p_.size() && is_digit(p_[k])) ++k;
            if (k < p_.size() && p_[k] == '}') {
                out_ += "{0,";
                out_.append(p_.substr(j + 1, k - j - 1));
                out_ += '}';
                i_ = k + 1;
                return;
            }
        }
        out_ += '{';
        ++i_;
    }

    // A character class. A class holding \S cannot stay one PCRE2 class (it has
    // no class subtraction), so it becomes an alternation or a look-ahead.
    void klass() {
        // White space and # are kept in here even under VERBOSE, since this loop does not look at
        // that flag.
        ++i_;
        bool negate = false;
        if (i_ < p_.size() && p_[i_] == '^') {
            negate = true;
            ++i_;
        }
        std::string body;
        bool has_not_space = false;
        // A ] directly after [ or [^ is a literal member, as in []a], so the closing test waits
        // until one member has been read.
        bool first = true;
        for (;;) {
            if (i_ >= p_.size()) fail(p_, "unterminated character set");
            char c = p_[i_];
            if (c == ']' && !first) {
                ++i_;
                break;
            }
            first = false;
            if (c == ']') {
                body += "\\]";
                ++i_;
            } else if (c == '[') {
                body += "\\[";
                ++i_;
            } else if (c == '\\') {
                ++i_;
                if (i_ >= p_.size()) fail(p_, "bad escape (end of pattern)");
                char e = p_[i_];
                if (e == 's') {
                    ++i_;
                    body += space_body();
                } else if (e == 'S') {
                    ++i_;
                    // Not put in the body, just noted; the output forms at the end take care of
                    // it.
                    has_not_space = true;
                } else if (e == 'b') {
                    ++i_;
                    // Inside a class \b is the backspace character, not a word boundary.
                    body += "\\x08";
                } else if (is_octal(e)) {
                    // A class has no group references, so \1 is the character with code 1 and one
                    // to three octal digits are taken. \8 and \9 therefore have no meaning and
                    // fail in the next branch.
                    std::string esc(p_.substr(i_ - 1, 2));
                    ++i_;
                    octal_tail(static_cast<char32_t>(e - '0'), 2, body, esc);
                } else if (is_digit(e)) {
                    fail(p_, std::string("bad escape \\") + e);
                } else {
                    ++i_;
                    if (common_escape(e, body)) continue;
                    if (is_ascii_letter(e)) fail(p_, std::string("bad escape \\") + e);
                    --i_;
                    append_plain_char(body);
                }
            } else {
                size_t start = i_;
                text::next_cp(p_, i_);
                // Ordinary members and the - of a range go through unchanged.
                body.append(p_.substr(start, i_ - start));
            }
        }
        const char *ws = space_body();
        if (!has_not_space) {
            // The body cannot be empty here: the first member, even a ], has been added to it.
            out_ += negate ? "[^" : "[";
            out_ += body;
            out_ += ']';
        } else if (!negate) {
            // [X\S] = X or any non-space
            out_ += body.empty() ? "" : "(?:[" + body + "]|";
            // With ws for the white-space set, [a\S] becomes (?:[a]|[^ws]) and a lone [\S] just
            // [^ws]. The group makes a following quantifier apply to the whole alternation.
            out_ += std::string("[^") + ws + "]";
            out_ += body.empty() ? "" : ")";
        } else {
            // [^X\S] = a space that is not X
            out_ += body.empty() ? "" : "(?:(?![" + body + "])";
            // [^a\S] becomes (?:(?![a])[ws]): the look-ahead consumes nothing, so exactly one
            // character is matched. A lone [^\S] is simply [ws].
            out_ += std::string("[") + ws + "]";
            out_ += body.empty() ? "" : ")";
        }
    }
};

// Per-thread match context with a JIT stack larger than the default 32 KiB,
// so lazy scans over long texts do not run out of JIT stack.
struct ThreadMatchContext {
    pcre2_match_context *ctx = nullptr;
    pcre2_jit_stack *stack = nullptr;
    ThreadMatchContext() {
        ctx = pcre2_match_context_create(nullptr);
        // Starts at 64 KiB and may grow to 8 MiB. Matches running at the same time must not share
        // a JIT stack, hence one per thread.
        stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
        // If either allocation failed nothing is assigned; pcre2_match accepts a null context and
        // then works with its defaults.
        if (ctx && stack) pcre2_jit_stack_assign(ctx, nullptr, stack);
    }
    ~ThreadMatchContext() {
        if (ctx) pcre2_match_context_free(ctx);
        if (stack) pcre2_jit_stack_free(stack);
    }
};

pcre2_match_context *thread_match_context() {
    thread_local ThreadMatchContext tmc;
    return tmc.ctx;
}

struct MatchData {
    pcre2_match_data *md;
    // Sized from the pattern, so there is a pair for each group, which MatchAccess::make() relies
    // on. A block is made per operation and not per thread, because a callback may run another
    // regex while the outer scan still uses its own.
    explicit MatchData(const pcre2_code *code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (!md) throw RuntimeError("out of memory for regex match data");
    }
    ~MatchData() { pcre2_match_data_free(md); }
    MatchData(const MatchData &) = delete;
    MatchData &operator=(const MatchData &) = delete;
};

std::string pcre2_message(int rc) {
    PCRE2_UCHAR buf[256];
    int n = pcre2_get_error_message(rc, buf, sizeof buf);
    // Negative when PCRE2 does not know the code or the text does not fit the buffer; the bare
    // number is reported then.
    return n < 0 ? "PCRE2 error " + std::to_string(rc)
                 : std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
}

uint64_t load8(const char *p) {
    uint64_t w;
    // memcpy because p may have any alignment; a cast to uint64_t would not be allowed to read it.
    std::memcpy(&w, p, 8);
    return w;
}

// Strict UTF-8 as Python's decoder takes it (no overlong forms, no surrogates,
// nothing above U+10FFFF): npos when valid, else the offset of the first bad byte.
// It runs on every byte of every chunked document, so ASCII goes eight bytes at a
// time and the common two- and three-byte forms are tested as one word.
size_t invalid_utf8_at(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        if (i + 8 <= n) {
            // A byte below 0x80 has its top bit clear, so a zero result means eight ASCII bytes at
            // once.
            uint64_t high = load8(s.data() + i) & 0x8080808080808080ULL;
            if (high == 0) {
                i += 8;
                continue;
            }
            // On a little-endian machine the lowest set bit belongs to the first non-ASCII byte.
            // If that is the third byte, the bit is number 23 and 23 / 8 gives 2 bytes to skip. A
            // result of 0 means p[i] itself is the high byte.
            if (size_t ascii = static_cast<size_t>(__builtin_ctzll(high)) / 8) {  // ASCII before the first high byte
                i += ascii;
                continue;
            }
            uint32_t w;
            std::memcpy(&w, p + i, 4);
            // Three bytes, lead E1..EC or EE..EF: no range rule beyond the continuation bits.
            if ((w & 0x00C0C0F0u) == 0x008080E0u && p[i] != 0xE0 && p[i] != 0xED) {
                i += 3;
                continue;
            }
            // The mask checks lead and continuation byte together. C0 and C1 fit it too but would
            // be overlong forms, so the lead must be at least C2.
            if ((w & 0xC0E0u) == 0x80C0u && p[i] >= 0xC2) {
                i += 2;
                continue;
            }
        }
        // Byte by byte for what the words above did not settle: the last seven bytes, four-byte
        // forms, the leads E0 and ED, and bad input.
        unsigned char b0 = p[i];
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        // The bounds test comes first, so a sequence cut off by the end of the text counts as
        // invalid and nothing past it is read.
        auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            if (!cont(1)) return i;
            i += 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            if (!cont(1) || !cont(2)) return i;
            // The second byte alone decides the range. E0 9F BF would be U+07FF, which fits in two
            // bytes, and ED A0 80 would be the surrogate U+D800.
            if (b0 == 0xE0 && p[i + 1] < 0xA0) return i;  // overlong
            if (b0 == 0xED && p[i + 1] > 0x9F) return i;  // surrogate
            i += 3;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            if (!cont(1) || !cont(2) || !cont(3)) return i;
            if (b0 == 0xF0 && p[i + 1] < 0x90) return i;  // overlong
            // F4 90 80 80 would be U+110000.
            if (b0 == 0xF4 && p[i + 1] > 0x8F) return i;  // above U+10FFFF
            i += 4;
        } else {
            // Left are continuation bytes without a lead, C0, C1, and F5 to FF.
            return i;
        }
    }
    return std::string_view::npos;
}

// Runs one match attempt; true with the ovector filled, false for no match.
bool exec(const CompiledPattern &cp, pcre2_match_data *md, std::string_view text, size_t byte_pos, uint32_t options) {
    // PCRE2_NO_UTF_CHECK makes invalid UTF-8 undefined behaviour, so the text must be valid and
    // byte_pos must stand on a character boundary. The check would otherwise be repeated for each
    // match of a scan.
    int rc = pcre2_match(cp.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), byte_pos,
                         options | PCRE2_NO_UTF_CHECK, md, thread_match_context());
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    // A result of 0 is a success as well: the match did not fit the offset vector, and the pairs
    // that do exist are filled. NativeRegex::find() relies on this with its single pair.
    if (rc < 0) throw RuntimeError("regex match failed: " + pcre2_message(rc));
    return true;
}

// Code points in s[from, to): the bytes that are not continuation bytes (10xxxxxx),
// eight at a time.
size_t count_cps(std::string_view s, size_t from, size_t to) {
    size_t n = 0, i = from;
    for (; i + 8 <= to; i += 8) {
        uint64_t w = load8(s.data() + i);
        // Per byte, bit 7 set and bit 6 clear leaves a 1 in the lowest bit. The multiplication
        // adds the eight ones up in the top byte. For C3 A9 and six ASCII bytes the sum is 1, so 8
        // - 1 = 7 code points.
        uint64_t continuation = (w >> 7) & ~(w >> 6) & 0x0101010101010101ULL;
        n += 8 - static_cast<size_t>((continuation * 0x0101010101010101ULL) >> 56);
    }
    for (; i < to; ++i)
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    return n;
}

// A parsed replacement template: literal pieces and group references.
struct Template {
    struct Piece {
        std::string literal;
        size_t group = npos;  // npos: literal
    };
    std::vector<Piece> pieces;
};

// Parsed whole before the first match is sought, so a bad template throws even if the pattern
// matches nothing.
Template parse_template(std::string_view tmpl, const CompiledPattern &cp) {
    Template t;
    std::string lit;
    // Literal text gathers in lit until a group reference ends it, so neighbouring characters
    // share a piece and a template without references has at most one. The clear() is needed
    // because a moved-from string has no defined content.
    auto flush = [&] {
        if (!lit.empty()) t.pieces.push_back({std::move(lit), npos});
        lit.clear();
    };
    auto add_group = [&](size_t index) {
        // Group 0, the whole match, is allowed.
        if (index > cp.groups) throw ValueError("invalid group reference " + std::to_string(index));
        flush();
        t.pieces.push_back({{}, index});
    };
    size_t i = 0;
    while (i < tmpl.size()) {
        char c = tmpl[i];
        if (c != '\\') {
            size_t start = i;
            text::next_cp(tmpl, i);
            lit.append(tmpl.substr(start, i - start));
            continue;
        }
        if (i + 1 >= tmpl.size()) throw ValueError("bad escape (end of pattern)");
        char e = tmpl[i + 1];
        i += 2;
        if (e == 'g') {
            if (i >= tmpl.size() || tmpl[i] != '<') throw ValueError("missing <");
            size_t close = tmpl.find('>', i + 1);
            if (close == std::string_view::npos) throw ValueError("missing >, unterminated name");
            std::string name(tmpl.substr(i + 1, close - i - 1));
            i = close + 1;
            if (name.empty()) throw ValueError("missing group name");
            bool numeric = std::all_of(name.begin(), name.end(), [](char ch) { return is_digit(ch); });
            if (numeric) {
                // Nine digits are below 2^32, so std::stoul cannot overflow on a name that passes.
                if (name.size() > 9) throw ValueError("invalid group reference " + name);
                add_group(std::stoul(name));
            } else {
                auto it =
                    std::find_if(cp.names.begin(), cp.names.end(), [&](const auto &nm) { return nm.first == name; });
                if (it == cp.names.end()) {
                    if (is_digit(name[0])) throw ValueError("bad character in group name '" + name + "'");
                    throw KeyError("unknown group name '" + name + "'");
                }
                add_group(it->second);
            }
        } else if (e == '0') {
            unsigned v = 0;
            // Two further octal digits at most: \012 is a newline, code 10.
            for (int k = 0; k < 2 && i < tmpl.size() && is_octal(tmpl[i]); ++k)
                v = v * 8 + static_cast<unsigned>(tmpl[i++] - '0');
            text::append_utf8(lit, v & 0xFF);
        } else if (is_digit(e)) {
            if (i < tmpl.size() && is_digit(tmpl[i])) {
                char d2 = tmpl[i];
                // Three octal digits make a character: \101 is 64 + 0 + 1 = 65, an A. Two digits
                // make a group, so \10 is group 10; group 1 before a literal 0 has to be written
                // \g<1>0.
                if (is_octal(e) && is_octal(d2) && i + 1 < tmpl.size() && is_octal(tmpl[i + 1])) {
                    unsigned v = static_cast<unsigned>((e - '0') * 64 + (d2 - '0') * 8 + (tmpl[i + 1] - '0'));
                    if (v > 0377)
                        throw ValueError("octal escape value \\" + std::string(tmpl.substr(i - 1, 3)) +
                                         " outside of range 0-0o377");
                    text::append_utf8(lit, v);
                    // The first digit was passed with the backslash, so two remain.
                    i += 2;
                    continue;
                }
                ++i;
                add_group(static_cast<size_t>((e - '0') * 10 + (d2 - '0')));
            } else {
                add_group(static_cast<size_t>(e - '0'));
            }
        } else {
            switch (e) {
                case 'a':
                    lit += '\a';
                    break;
                case 'b':
                    lit += '\b';
                    break;
                case 'f':
                    lit += '\f';
                    break;
                case 'n':
                    lit += '\n';
                    break;
                case 'r':
                    lit += '\r';
                    break;
                case 't':
                    lit += '\t';
                    break;
                case 'v':
                    lit += '\v';
                    break;
                case '\\':
                    lit += '\\';
                    break;
                default:
                    if (is_ascii_letter(e)) throw ValueError(std::string("bad escape \\") + e);
                    // A template \. stays as backslash and dot, unlike a pattern, where it is one
                    // character. i steps back so that next_cp() sees a multi-byte character from
                    // its first byte.
                    lit += '\\';  // unknown non-letter escapes stay as written
                    --i;
                    {
                        size_t start = i;
                        text::next_cp(tmpl, i);
                        lit.append(tmpl.substr(start, i - start));
                    }
            }
        }
    }
    flush();
    return t;
}

void expand_into(std::string &out, const Template &t, const Match &m) {
    for (const auto &piece : t.pieces) {
        // A group that took no part in the match adds nothing, since view() is empty for it.
        if (piece.group == npos)
            out += piece.literal;
        else
            out += m.view(piece.group);
    }
}

}  // namespace

// Builds Match values for the scanner (friend access without widening Match's API).
struct MatchAccess {
    static Match make(const std::shared_ptr<const CompiledPattern> &cp, std::string_view text, pcre2_match_data *md,
                      size_t anchor_byte, size_t anchor_cp) {
        Match m;
        m.pattern_ = cp;
        m.subject_ = text;
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        size_t pairs = cp->groups + 1;
        m.ovector_.resize(pairs * 2);
        // Copied out because scan() reuses the match data for its next attempt. Unset groups
        // become npos, the value that the accessors of Match test for.
        for (size_t k = 0; k < pairs * 2; ++k) m.ovector_[k] = ov[k] == PCRE2_UNSET ? npos : ov[k];
        m.anchor_byte_ = anchor_byte;
        m.anchor_cp_ = anchor_cp;
        return m;
    }
};

Subject::Subject(std::string_view text) : text_(text) {
    // The check that lets exec() pass PCRE2_NO_UTF_CHECK. The position in the message is a byte
    // offset.
    size_t bad = invalid_utf8_at(text);
    if (bad != std::string_view::npos)
        throw ValueError("regex subject is not valid UTF-8 at byte " + std::to_string(bad));
}

bool is_python_space(char32_t c) {
    // The same set as PY_SPACE_CLASS_BODY; change both together, or \s and this function will
    // disagree.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// ---- Match -----------------------------------------------------------------

size_t Match::start(size_t g) const {
    // Two cases to keep apart: a group the pattern does not have throws, while one that took no
    // part in the match returns npos.
    return g * 2 < ovector_.size() ? ovector_[g * 2] : throw KeyError("no such group");
}
size_t Match::end(size_t g) const {
    return g * 2 + 1 < ovector_.size() ? ovector_[g * 2 + 1] : throw KeyError("no such group");
}

size_t Match::cp_of(size_t byte) const {
    if (byte == npos) return npos;
    // Counts from the anchor and not from the start of the text. In "éab" a scan's match of b has
    // anchor byte 3 and anchor code point 2, so its end, byte 4, gives 2 + 1 = 3.
    if (byte >= anchor_byte_) return anchor_cp_ + count_cps(subject_, anchor_byte_, byte);
    return count_cps(subject_, 0, byte);  // a group inside a look-behind, before the match
}

size_t Match::cp_start(size_t g) const { return cp_of(start(g)); }
size_t Match::cp_end(size_t g) const { return cp_of(end(g)); }

std::string_view Match::view(size_t g) const {
    size_t s = start(g), e = end(g);
    // An unmatched group looks like an empty match here; group() returns nullopt for it.
    if (s == npos) return {};
    return subject_.substr(s, e - s);
}

std::optional<std::string> Match::group(size_t g) const {
    if (!matched(g)) return std::nullopt;
    return std::string(view(g));
}

std::optional<std::string> Match::group(std::string_view name) const {
    for (const auto &[n, idx] : pattern_->names)
        if (n == name) return group(idx);
    throw KeyError("no such group");
}

size_t Match::group_count() const { return pattern_->groups; }

std::vector<std::optional<std::string>> Match::groups() const {
    std::vector<std::optional<std::string>> out;
    // Starts at 1: the whole match is not listed.
    for (size_t g = 1; g <= pattern_->groups; ++g) out.push_back(group(g));
    return out;
}

std::vector<std::pair<std::string, std::optional<std::string>>> Match::groupdict() const {
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    // Comes out in group-number order, because the constructor of Regex sorted the names.
    for (const auto &[n, idx] : pattern_->names) out.emplace_back(n, group(idx));
    return out;
}

std::string Match::expand(std::string_view tmpl) const {
    Template t = parse_template(tmpl, *pattern_);
    std::string out;
    expand_into(out, t, *this);
    return out;
}

// ---- Regex -----------------------------------------------------------------

Regex::Regex(std::string_view pattern, unsigned flags) {
    auto cp = std::make_shared<CompiledPattern>();
    cp->pattern = std::string(pattern);
    // Checked before translation, which steps through the pattern by whole characters.
    if (!text::is_valid_utf8(pattern)) throw ValueError("regex pattern is not valid UTF-8");
    unsigned effective = flags;
    std::string translated = Translator(pattern, effective).run();
    // Read after run(), which has added the inline flags; the options below depend on them too.
    cp->flags = effective;

    // PCRE2_ALT_CIRCUMFLEX lets ^ under MULTILINE match after a newline that ends the text, as
    // Python does. $ needs no option: by default it matches at the end and before a final newline
    // in both.
    uint32_t options = PCRE2_UTF | PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_BACKSLASH_C;
    // With PCRE2_UCP \d, \w and \b go by Unicode properties, Python's default for str patterns.
    if (!(effective & ASCII)) options |= PCRE2_UCP;
    if (effective & IGNORECASE) options |= PCRE2_CASELESS;
    if (effective & MULTILINE) options |= PCRE2_MULTILINE;
    if (effective & DOTALL) options |= PCRE2_DOTALL;

    pcre2_compile_context *cctx = pcre2_compile_context_create(nullptr);
    // Set explicitly because the default is chosen when PCRE2 is built. Python ends a line at \n
    // alone, which matters for the dot, ^ and $.
    pcre2_set_newline(cctx, PCRE2_NEWLINE_LF);
    pcre2_set_bsr(cctx, PCRE2_BSR_UNICODE);
    int err = 0;
    PCRE2_SIZE err_off = 0;
    cp->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(), options, &err,
                             &err_off, cctx);
    // Released before the result is looked at, so a failed compile does not leak it.
    pcre2_compile_context_free(cctx);
    // Quotes the caller's pattern, not the translated one.
    if (!cp->code) fail(pattern, pcre2_message(err));
    pcre2_jit_compile(cp->code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable

    uint32_t capture_count = 0;
    pcre2_pattern_info(cp->code, PCRE2_INFO_CAPTURECOUNT, &capture_count);
    cp->groups = capture_count;
    uint32_t name_count = 0, entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(cp->code, PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(cp->code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(cp->code, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t k = 0; k < name_count; ++k) {
        const unsigned char *entry = table + static_cast<size_t>(k) * entry_size;
        // An entry is a two-byte group number, high byte first, then the zero-terminated name:
        // bytes 01 02 mean group 258.
        size_t idx = (static_cast<size_t>(entry[0]) << 8) | entry[1];
        cp->names.emplace_back(reinterpret_cast<const char *>(entry + 2), idx);
    }
    // PCRE2 keeps its table in alphabetical order, while groupdict() and groupindex() promise
    // group-number order.
    std::sort(cp->names.begin(), cp->names.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
    impl_ = std::move(cp);
}

const std::string &Regex::pattern() const { return impl_->pattern; }
unsigned Regex::flags() const { return impl_->flags; }
size_t Regex::groups() const { return impl_->groups; }
const std::vector<std::pair<std::string, size_t>> &Regex::groupindex() const { return impl_->names; }

std::optional<Match> Regex::run_at(std::string_view text, size_t byte_pos, unsigned extra_options) const {
    if (byte_pos > text.size()) return std::nullopt;
    MatchData md(impl_->code);
    if (!exec(*impl_, md.md, text, byte_pos, extra_options)) return std::nullopt;
    size_t s = pcre2_get_ovector_pointer(md.md)[0];
    // Code points before the anchor are counted now, the rest when a position is asked for. A
    // search from 0 therefore has anchor 0 and counts nothing here.
    size_t anchor = std::min(s, byte_pos);
    return MatchAccess::make(impl_, text, md.md, anchor, count_cps(text, 0, anchor));
}

std::optional<Match> Regex::search(const Subject &text, size_t pos) const {
    // pos is in code points and is turned into bytes. PCRE2 gets the whole text with an offset, so
    // look-behinds see what precedes pos and ^ does not match merely because the search starts
    // there.
    return run_at(text.text(), text::byte_offset(text.text(), pos), 0);
}
std::optional<Match> Regex::search_bytes(const Subject &text, size_t byte_pos) const {
    // Takes a byte offset as it is; the caller must give one on a character boundary.
    return run_at(text.text(), byte_pos, 0);
}
std::optional<Match> Regex::match(const Subject &text, size_t pos) const {
    return run_at(text.text(), text::byte_offset(text.text(), pos), PCRE2_ANCHORED);
}
std::optional<Match> Regex::fullmatch(const Subject &text, size_t pos) const {
    // The end condition is part of the matching, not a test afterwards: a|ab on "ab" backtracks
    // from a to ab, whereas match() stops at a.
    return run_at(text.text(), text::byte_offset(text.text(), pos), PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

namespace {

// The scan every iterating operation shares: Python 3.7+ rules, where after an
// empty match the next match may start at the same place but must not be empty
// there (PCRE2_NOTEMPTY_ATSTART), and after a non-empty one anything goes.
template <class OnMatch>
void scan(const std::shared_ptr<const CompiledPattern> &cp, std::string_view text, size_t byte_pos,
          OnMatch &&on_match) {
    // One block serves the whole scan and is overwritten by each attempt, so on_match has to copy
    // what it needs before it returns.
    MatchData md(cp->code);
    size_t anchor_byte = 0, anchor_cp = 0;
    bool last_empty = false;
    // The end of the text is included, since an empty match may stand there.
    while (byte_pos <= text.size()) {
        // For a* over "baac" this finds an empty match at 0, aa at 1 to 3, an empty one at 3 and
        // an empty one at 4. Without the option the search would find the empty match at 0 again
        // and again.
        if (!exec(*cp, md.md, text, byte_pos, last_empty ? PCRE2_NOTEMPTY_ATSTART : 0)) break;
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md.md);
        size_t s = ov[0], e = ov[1];
        // Adds just the stretch since the previous match start, so a scan counts the text once
        // overall, however many matches it has.
        anchor_cp += count_cps(text, anchor_byte, s);
        anchor_byte = s;
        // Returning false ends the scan; the match it was called with then goes unused.
        if (!on_match(md.md, anchor_byte, anchor_cp)) break;
        last_empty = (s == e);
        byte_pos = e;
    }
}

}  // namespace

void Regex::for_each(const Subject &subject, const std::function<bool(const Match &)> &fn, size_t pos) const {
    std::string_view text = subject.text();
    // The Match passed to fn has its own copy of the offsets, so fn may keep it beyond the call.
    scan(impl_, text, text::byte_offset(text, pos),
         [&](pcre2_match_data *md, size_t ab, size_t ac) { return fn(MatchAccess::make(impl_, text, md, ab, ac)); });
}

std::vector<Match> Regex::finditer(const Subject &subject, size_t pos) const {
    std::string_view text = subject.text();
    std::vector<Match> out;
    scan(impl_, text, text::byte_offset(text, pos), [&](pcre2_match_data *md, size_t ab, size_t ac) {
        out.push_back(MatchAccess::make(impl_, text, md, ab, ac));
        return true;
    });
    return out;
}

size_t Regex::count(const Subject &subject) const {
    std::string_view text = subject.text();
    size_t n = 0;
    // Counts without building Match values.
    scan(impl_, text, 0, [&](pcre2_match_data *, size_t, size_t) {
        ++n;
        return true;
    });
    return n;
}

std::vector<std::vector<std::string>> Regex::findall(const Subject &subject, size_t pos) const {
    std::string_view text = subject.text();
    std::vector<std::vector<std::string>> out;
    size_t groups = impl_->groups;
    scan(impl_, text, text::byte_offset(text, pos), [&](pcre2_match_data *md, size_t, size_t) {
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        std::vector<std::string> row;
        auto piece = [&](size_t g) {
            // An unset group gives an empty string here, not nullopt: (a)|(b) over "ab" yields the
            // rows "a", "" and "", "b".
            if (ov[2 * g] == PCRE2_UNSET) return std::string();
            return std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
        };
        // Without groups a row holds the whole match; with groups the whole match is left out.
        if (groups == 0)
            row.push_back(piece(0));
        else
            for (size_t g = 1; g <= groups; ++g) row.push_back(piece(g));
        out.push_back(std::move(row));
        return true;
    });
    return out;
}

std::vector<std::optional<std::string>> Regex::split(const Subject &subject, size_t maxsplit) const {
    std::string_view text = subject.text();
    std::vector<std::optional<std::string>> out;
    size_t last = 0, n = 0;
    size_t groups = impl_->groups;
    scan(impl_, text, 0, [&](pcre2_match_data *md, size_t, size_t) {
        // 0 means no limit. Tested before anything is added, so the match past the limit stays in
        // the last piece: "," on "a,b,c" with maxsplit 1 gives "a" and "b,c".
        if (maxsplit && n >= maxsplit) return false;
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        out.emplace_back(std::string(text.substr(last, ov[0] - last)));
        // Groups go between the pieces, so with n splits the result has n * (groups + 1) + 1
        // entries. A group that took no part is nullopt, distinct from an empty one.
        for (size_t g = 1; g <= groups; ++g) {
            if (ov[2 * g] == PCRE2_UNSET)
                out.emplace_back(std::nullopt);
            else
                out.emplace_back(std::string(text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
        }
        last = ov[1];
        ++n;
        return true;
    });
    // Added even when empty, so text without a match comes back as one entry and text ending in a
    // separator yields a final "".
    out.emplace_back(std::string(text.substr(last)));
    return out;
}

std::pair<std::string, size_t> Regex::subn(const Replacer &fn, const Subject &subject, size_t count) const {
    std::string_view text = subject.text();
    std::string out;
    size_t last = 0, n = 0;
    scan(impl_, text, 0, [&](pcre2_match_data *md, size_t ab, size_t ac) {
        // As with maxsplit, 0 replaces all matches.
        if (count && n >= count) return false;
        Match m = MatchAccess::make(impl_, text, md, ab, ac);
        out.append(text.substr(last, m.start() - last));
        // The text from fn goes in as it is; backslashes in it are not read as a template.
        out += fn(m);
        last = m.end();
        ++n;
        return true;
    });
    // The tail after the last match, or the whole text if there was none.
    out.append(text.substr(last));
    return {std::move(out), n};
}

std::pair<std::string, size_t> Regex::subn(std::string_view repl, const Subject &subject, size_t count) const {
    std::string_view text = subject.text();
    Template t = parse_template(repl, *impl_);
    // parse_template() joins literal text into one piece, so this holds whenever the template has
    // no group reference. An empty template has no pieces and deletes the matches.
    if (t.pieces.size() <= 1 && (t.pieces.empty() || t.pieces[0].group == npos)) {
        // A plain replacement text: no Match objects needed.
        std::string literal = t.pieces.empty() ? std::string() : t.pieces[0].literal;
        std::string out;
        size_t last = 0, n = 0;
        scan(impl_, text, 0, [&](pcre2_match_data *md, size_t, size_t) {
            if (count && n >= count) return false;
            PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
            out.append(text.substr(last, ov[0] - last));
            out += literal;
            last = ov[1];
            ++n;
            return true;
        });
        out.append(text.substr(last));
        return {std::move(out), n};
    }
    // References need a Match per hit. The lambda uses the template parsed above, so it is not
    // parsed again for each match.
    return subn(
        [&](const Match &m) {
            std::string piece;
            expand_into(piece, t, m);
            return piece;
        },
        Subject::trusted(text), count);
}

std::string Regex::sub(std::string_view repl, const Subject &text, size_t count) const {
    return subn(repl, text, count).first;
}
std::string Regex::sub(const Replacer &fn, const Subject &text, size_t count) const {
    return subn(fn, text, count).first;
}

NativeRegex::NativeRegex(std::string_view pattern) {
    auto cp = std::make_shared<CompiledPattern>();
    cp->pattern = std::string(pattern);
    int err = 0;
    PCRE2_SIZE err_off = 0;
    // The pattern is PCRE2 syntax and skips Translator: \s, \Z and \v keep PCRE2's meaning here.
    // Names and group count are not read, since find() returns the whole match alone.
    cp->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_UCP, &err,
                             &err_off, nullptr);
    if (!cp->code) fail(pattern, pcre2_message(err));
    pcre2_jit_compile(cp->code, PCRE2_JIT_COMPLETE);
    impl_ = std::move(cp);
}

std::optional<std::pair<size_t, size_t>> NativeRegex::find(const Subject &text, size_t byte_pos) const {
    if (byte_pos > text.text().size()) return std::nullopt;
    // Only the whole match is read: one offset pair serves every pattern, and
    // one block per thread spares an allocation per match.
    struct OnePair {
        pcre2_match_data *md = pcre2_match_data_create(1, nullptr);
        ~OnePair() { pcre2_match_data_free(md); }
    };
    // Sharing one block per thread works because no callback runs between the match and the copy
    // of its two offsets below.
    thread_local OnePair data;
    if (!data.md) throw RuntimeError("out of memory for regex match data");
    if (!exec(*impl_, data.md, text.text(), byte_pos, 0)) return std::nullopt;
    PCRE2_SIZE *ov = pcre2_get_ovector_pointer(data.md);
    return std::make_pair(static_cast<size_t>(ov[0]), static_cast<size_t>(ov[1]));
}

std::string escape(std::string_view text) {
    static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\0' && special.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace common::regex
