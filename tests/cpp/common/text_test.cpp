/*
 * Checks the text functions against Python's answers: character classes, stripping and splitting,
 * case mapping, number parsing and printing, repr and code point offsets. Most tests walk a
 * section of the shared Python cases, where each case is an array with the input first and the
 * expected results after it. The tests over all assigned code points go through
 * for_each_assigned(), whose callback returns an empty string for agreement and a description
 * otherwise. Literal expectations next to these pin single edge cases.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "common/errors.hpp"
#include "python_cases.hpp"

namespace text = common::text;
using common::Value;
using python_cases::show;
using python_cases::untag;
using python_cases::utf8;

namespace {

const Value &text_cases(const char *name) { return python_cases::section("text", name); }

std::vector<std::string> strings(const Value &v) { return v.get<std::vector<std::string>>(); }

// Any NaN equals any other NaN, whatever its bits. All other values are compared bit by bit, so
// 0.0 and -0.0 differ, which == would not notice.
bool same_double(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A bitmap of the code points inside a list of [first, last] ranges.
std::vector<bool> bitmap(const Value &ranges) {
    // One entry for each value up to U+10FFFF, so any code point can be used directly as an index.
    std::vector<bool> out(0x110000, false);
    for (const auto &r : ranges)
        for (auto cp = r[0].get<uint32_t>(); cp <= r[1].get<uint32_t>(); ++cp) out[cp] = true;
    return out;
}

// Runs `check` on every code point Python's Unicode database assigns (the
// newer ICU may know more); reports the first few differences.
void for_each_assigned(const std::function<std::string(char32_t)> &check) {
    std::vector<std::string> diffs;
    size_t total = 0;
    for (const auto &r : python_cases::section("chars", "assigned")) {
        for (auto cp = r[0].get<uint32_t>(); cp <= r[1].get<uint32_t>(); ++cp) {
            std::string d = check(static_cast<char32_t>(cp));
            if (d.empty()) continue;
            // Only the first 15 differences are kept for the message, but `total` counts them all,
            // so a wrong table does not flood the output and its extent still shows.
            if (diffs.size() < 15) diffs.push_back(d);
            ++total;
        }
    }
    // The lambda is called on the spot, and only when the expectation fails, because the macro
    // evaluates what is streamed into it just for a failure.
    EXPECT_EQ(total, 0u) << [&] {
        std::string s;
        for (auto &d : diffs) s += d + "\n";
        return s;
    }();
}

// Pads to at least four digits: 0x41 gives U+0041 and 0x1F600 gives U+1F600. The buffer has room
// for all eight digits of a 32-bit value.
std::string hex(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

}  // namespace

TEST(Text, StripUsesPythonWhitespace) {
    // Whitespace goes from both ends, including \x1c and the no-break space, while the blank
    // between a and b stays.
    EXPECT_EQ(text::strip("\x1c\u3000 a b \u00a0\n"), "a b");
    EXPECT_EQ(text::strip("\u200b a"), "\u200b a");  // zero-width space is not whitespace
}

// ---- character classes -----------------------------------------------------

TEST(TextClasses, EveryAssignedCodePointAsPython) {
    const Value &chars = python_cases::all().at("chars");
    // `name` is both the key of the expected ranges in the "chars" section and the trace label, so
    // it must match the case data exactly.
    struct Pred {
        const char *name;
        bool (*fn)(char32_t);
    };
    const Pred preds[] = {{"isspace", text::is_space}, {"isdecimal", text::is_decimal},
                          {"isdigit", text::is_digit}, {"isnumeric", text::is_numeric},
                          {"isalpha", text::is_alpha}, {"isprintable", text::is_printable}};
    for (const auto &p : preds) {
        SCOPED_TRACE(p.name);
        std::vector<bool> expected = bitmap(chars.at(p.name));
        for_each_assigned([&](char32_t cp) -> std::string {
            bool got = p.fn(cp);
            return got == expected[cp] ? "" : hex(cp) + " gives " + (got ? "true" : "false");
        });
    }
    // str.isalnum() and re's \w are built from the classes above.
    std::vector<bool> alpha = bitmap(chars["isalpha"]), numeric = bitmap(chars["isnumeric"]);
    for_each_assigned([&](char32_t cp) -> std::string {
        bool want = alpha[cp] || numeric[cp];
        if (text::is_alnum(cp) != want) return hex(cp) + " isalnum";
        // The underscore is the one character that \w takes beyond the alphanumeric ones.
        if (text::is_word(cp) != (want || cp == '_')) return hex(cp) + " is_word";
        return "";
    });
}

// A character without a decimal value gives -1, since 0 is the true answer for the digit zero.
TEST(TextClasses, DecimalDigitValues) {
    for (const auto &c : python_cases::section("chars", "decimal_values"))
        EXPECT_EQ(text::decimal_value(c[0].get<char32_t>()), c[1].get<int>()) << hex(c[0].get<char32_t>());
    for (char32_t c = '0'; c <= '9'; ++c) EXPECT_EQ(text::decimal_value(c), static_cast<int>(c - '0'));
    EXPECT_EQ(text::decimal_value(U'\u00b2'), -1);  // superscript two is a digit, not a decimal
    EXPECT_EQ(text::decimal_value(U'a'), -1);
}

TEST(TextClasses, WholeStringPredicates) {
    // The expected values sit in the order of the expectations below, isspace, isdigit, isnumeric,
    // isdecimal, isalnum, isalpha, which differs from the table in the test above.
    for (const auto &c : text_cases("classes")) {
        std::string s = c[0];
        SCOPED_TRACE(show(s));
        EXPECT_EQ(text::isspace(s), c[1].get<bool>());
        EXPECT_EQ(text::isdigit(s), c[2].get<bool>());
        EXPECT_EQ(text::isnumeric(s), c[3].get<bool>());
        EXPECT_EQ(text::isdecimal(s), c[4].get<bool>());
        EXPECT_EQ(text::isalnum(s), c[5].get<bool>());
        EXPECT_EQ(text::isalpha(s), c[6].get<bool>());
    }
}

// ---- strip / split / lines -----------------------------------------------------

TEST(TextSplit, StripAndSplitAsPython) {
    for (const auto &c : text_cases("strip")) {
        std::string s = c[0];
        EXPECT_EQ(text::strip(s), c[1].get<std::string>()) << show(s);
        EXPECT_EQ(text::lstrip(s), c[2].get<std::string>()) << show(s);
        EXPECT_EQ(text::rstrip(s), c[3].get<std::string>()) << show(s);
    }
    // The second string is a set of characters and not a prefix or suffix: in Python, "xyabyx"
    // stripped of "xy" gives "ab".
    for (const auto &c : text_cases("strip_chars")) {
        std::string s = c[0], chars = c[1];
        EXPECT_EQ(text::strip_chars(s, chars), c[2].get<std::string>()) << show(s) << " " << show(chars);
        EXPECT_EQ(text::lstrip_chars(s, chars), c[3].get<std::string>()) << show(s) << " " << show(chars);
        EXPECT_EQ(text::rstrip_chars(s, chars), c[4].get<std::string>()) << show(s) << " " << show(chars);
    }
    for (const auto &c : text_cases("split")) {
        const std::string s = c[0];
        const std::vector<std::string> parts = strings(c[1]);
        EXPECT_EQ(text::split(s), parts) << show(s);
        // The first parts alone, as views, when fewer are wanted.
        const size_t few = parts.size() / 2;
        // Asking for `few` parts must give exactly the first ones: with five parts, `few` is 2.
        // With one part or none it is 0, and no views are expected. Views own no text, so they are
        // copied into strings for the comparison.
        const std::vector<std::string_view> views = text::split_views(s, few);
        EXPECT_EQ(std::vector<std::string>(views.begin(), views.end()),
                  std::vector<std::string>(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(few)))
            << show(s);
    }
    // maxsplit is read as a signed int because Python uses -1 for no limit.
    for (const auto &c : text_cases("split_sep"))
        EXPECT_EQ(text::split(c[0].get<std::string>(), c[1].get<std::string>(), c[2].get<int>()), strings(c[3]))
            << show(c[0]) << " sep " << show(c[1]) << " maxsplit " << c[2];
}

TEST(TextSplit, LineBoundaries) {
    // str.splitlines() also breaks at characters such as \x0b, \x0c, \x1c and U+2028, which is why
    // these cases are kept apart from the text-mode ones below.
    for (const auto &c : text_cases("splitlines")) {
        std::string s = c[0];
        EXPECT_EQ(text::splitlines(s), strings(c[1])) << show(s);
        EXPECT_EQ(text::splitlines(s, true), strings(c[2])) << show(s) << " keepends";
    }
    // Text-mode reading knows only \n, \r\n and a lone \r.
    for (const auto &c : text_cases("universal_lines")) {
        std::string s = c[0];
        EXPECT_EQ(text::universal_lines(s), strings(c[1])) << show(s);
        EXPECT_EQ(text::universal_newlines(s), c[2].get<std::string>()) << show(s);
    }
}

// ---- case mapping ----------------------------------------------------------------

TEST(TextCase, EveryAssignedCodePointAsPython) {
    const Value &maps = python_cases::all().at("case_maps");
    for (const char *which : {"lower", "upper"}) {
        SCOPED_TRACE(which);
        // Only code points that change are listed in the case data; an entry left empty means that
        // the character maps to itself.
        std::vector<std::string> expected(0x110000);
        for (const auto &m : maps.at(which)) expected[m[0].get<uint32_t>()] = m[1].get<std::string>();
        bool lower = std::string(which) == "lower";
        for_each_assigned([&](char32_t cp) -> std::string {
            std::string in = utf8(cp);
            std::string want = expected[cp].empty() ? in : expected[cp];
            // The mapping runs on a whole string, because one character can become several, as ß
            // becomes SS.
            std::string got = lower ? text::lower(in) : text::upper(in);
            return got == want ? "" : hex(cp) + " gives " + show(got) + ", Python " + show(want);
        });
    }
}

// Covers what the sweep above cannot: it maps each character alone, so a result that depends on
// neighbouring letters never shows there.
TEST(TextCase, ContextAndMultiCharacterForms) {
    for (const auto &c : text_cases("case")) {
        std::string s = c[0];
        EXPECT_EQ(text::lower(s), c[1].get<std::string>()) << show(s);
        EXPECT_EQ(text::upper(s), c[2].get<std::string>()) << show(s);
    }
    // Final sigma depends on the letters around it; Hangul has no case.
    EXPECT_EQ(text::lower("ΟΔΟΣ ΣΟΦΟΣ."), "οδος σοφος.");
    EXPECT_EQ(text::upper("Straße 한국"), "STRASSE 한국");
}

// Mappings that lengthen a text, repeated far past any small slack: in UTF-16
// (ß to SS, İ to i and a combining dot) and in UTF-8 bytes (Ⱥ, 2 bytes, to ⱥ, 3).
TEST(TextCase, TextsThatGrowWhenMapped) {
    // `lower` picks the function under test: true for text::lower(), false for text::upper().
    struct Case {
        const char *in;
        bool lower;
        const char *out;
    };
    for (const Case &c :
         {Case{"ß", false, "SS"}, Case{"İ", true, "i\u0307"}, Case{"Ⱥ", true, "ⱥ"}, Case{"ȿ", false, "Ȿ"}}) {
        std::string in, want;
        // With 5000 copies, ß grows from 5000 to 10000 UTF-16 units, and Ⱥ from 10000 to 15000
        // bytes. An output buffer sized from the input alone would be too small.
        for (int i = 0; i < 5000; ++i) {
            in += c.in;
            want += c.out;
        }
        EXPECT_EQ(c.lower ? text::lower(in) : text::upper(in), want) << c.in;
    }
    // An ill-formed sequence is mapped as U+FFFD.
    EXPECT_EQ(text::lower("\xC3\x84\xFF\xC3"), "\xC3\xA4\xEF\xBF\xBD\xEF\xBF\xBD");
}

// ---- numbers ----------------------------------------------------------------------

TEST(TextNumbers, IntAsPython) {
    for (const auto &c : text_cases("int")) {
        std::string s = c[0];
        SCOPED_TRACE(show(s));
        // A null third item marks a text that Python accepts, with its value in the second;
        // otherwise the third item is Python's error message.
        if (c[2].is_null()) {
            EXPECT_EQ(text::parse_int(s), c[1].get<int64_t>());
            EXPECT_EQ(text::try_parse_int(s), c[1].get<int64_t>());
        } else {
            // The two functions must agree on what is refused: try_parse_int() reports it with an
            // empty optional, parse_int() by throwing.
            EXPECT_FALSE(text::try_parse_int(s).has_value());
            try {
                text::parse_int(s);
                // Reached only if parse_int() did not throw. ADD_FAILURE() records the failure
                // without leaving the test, so the remaining cases still run.
                ADD_FAILURE() << "no error";
            } catch (const common::ValueError &e) {
                EXPECT_EQ(e.what(), c[2].get<std::string>());
            }
        }
    }
}

TEST(TextNumbers, IntBeyondSixtyFourBitsIsRefused) {
    // Python's ints are unbounded; here the range is int64 and a larger value
    // is an error rather than a wrapped number.
    EXPECT_FALSE(text::try_parse_int("9223372036854775808").has_value());
    // One below the smallest int64, as the value above is one past the largest,
    // 9223372036854775807.
    EXPECT_FALSE(text::try_parse_int("-9223372036854775809").has_value());
    EXPECT_THROW(text::parse_int("99999999999999999999"), common::ValueError);
}

TEST(TextNumbers, FloatAsPython) {
    for (const auto &c : text_cases("float")) {
        std::string s = c[0];
        SCOPED_TRACE(show(s));
        if (c[2].is_null()) {
            double want = untag(c[1]).get<double>();
            // EXPECT_EQ would fail on a correct NaN, which is unequal to itself, and would accept
            // 0.0 for -0.0.
            EXPECT_PRED2(same_double, text::parse_float(s), want);
        } else {
            EXPECT_FALSE(text::try_parse_float(s).has_value());
            try {
                text::parse_float(s);
                ADD_FAILURE() << "no error";
            } catch (const common::ValueError &e) {
                EXPECT_EQ(e.what(), c[2].get<std::string>());
            }
        }
    }
}

// Python prints the shortest digits that read back as the same double, and changes to an exponent
// from 1e16 upwards and below 0.0001. The table has values on both sides: 9999999999999998.0 stays
// plain and 1e16 does not; 0.0001 stays plain and 1e-05 does not.
TEST(TextNumbers, FloatRepr) {
    const std::pair<double, const char *> table[] = {{0.1, "0.1"},
                                                     {1e16, "1e+16"},
                                                     {1e-05, "1e-05"},
                                                     {1.5e+16, "1.5e+16"},
                                                     {123456789.0, "123456789.0"},
                                                     {-0.0, "-0.0"},
                                                     {0.0001, "0.0001"},
                                                     {1e22, "1e+22"},
                                                     {9999999999999998.0, "9999999999999998.0"},
                                                     {5e-324, "5e-324"},
                                                     {0.30000000000000004, "0.30000000000000004"}};
    for (auto [v, want] : table) EXPECT_EQ(text::float_repr(v), want);
    for (const auto &c : text_cases("float_repr"))
        EXPECT_EQ(text::float_repr(untag(c[0]).get<double>()), c[1].get<std::string>());
    for (const auto &c : text_cases("float_repr_random"))
        EXPECT_EQ(text::float_repr(python_cases::from_hex(c[0])), c[1].get<std::string>()) << c[0];
}

TEST(TextNumbers, FixedThousandsAndRound) {
    // Python rounds the exact binary value and not its printed form: 2.675 to two places gives
    // 2.67, because the stored double lies just below 2.675.
    for (const auto &c : text_cases("format_fixed"))
        EXPECT_EQ(text::format_fixed(untag(c[0]).get<double>(), c[1].get<int>()), c[2].get<std::string>())
            << c[0] << " ." << c[1] << "f";
    for (const auto &c : text_cases("format_thousands"))
        EXPECT_EQ(text::format_thousands(c[0].get<int64_t>()), c[1].get<std::string>());
    // Exact halves go to the even neighbour in Python, so 2.5 rounds to 2. The comparison keeps
    // the sign of zero, as round(-0.4, 0) is -0.0.
    for (const auto &c : text_cases("round"))
        EXPECT_PRED2(same_double, text::py_round(untag(c[0]).get<double>(), c[1].get<int>()), untag(c[2]).get<double>())
            << c[0] << " to " << c[1];
}

// ---- repr and code points ------------------------------------------------------------

TEST(TextRepr, QuotingAndEscapesAsPython) {
    for (const auto &c : text_cases("repr")) EXPECT_EQ(text::repr(c[0].get<std::string>()), c[1].get<std::string>());
    // Double quotes are used only when the text has a single quote and no double one. With both
    // kinds present, single quotes stay outside and the inner one is escaped.
    EXPECT_EQ(text::repr("it's"), "\"it's\"");
    EXPECT_EQ(text::repr("both ' and \""), "'both \\' and \"'");
}

TEST(TextCodePoints, LengthSliceAndValidation) {
    for (const auto &c : text_cases("cp_len")) EXPECT_EQ(text::cp_len(c[0].get<std::string>()), c[1].get<size_t>());
    // The end is exclusive, so 1 to 3 takes two characters; without an end the slice runs to the
    // end of the text.
    EXPECT_EQ(text::cp_slice("가나다라", 1, 3), "나다");
    EXPECT_EQ(text::cp_slice("가나다라", 3), "라");
    // A start past the end gives an empty text and no error, as slicing does in Python.
    EXPECT_EQ(text::cp_slice("ab", 5, 9), "");
    // In "a가b" code point 2 starts at byte 4, after one byte for a and three for 가; cp_index()
    // goes the other way.
    EXPECT_EQ(text::byte_offset("a가b", 2), 4u);
    EXPECT_EQ(text::cp_index("a가b", 4), 2u);
    // Python's strict decoder refuses overlongs, surrogates and values past U+10FFFF.
    const std::pair<std::string, size_t> bad[] = {
        {"ok\xC0\xAF", 2}, {"\xED\xA0\x80", 0}, {"a\xF4\x90\x80\x80", 1}, {"ab\xE2\x82", 2}, {"\x80", 0}};
    // The reported position is the byte where the bad sequence begins: the cut-off "ab\xE2\x82"
    // gives 2, not the text's end at 4.
    for (const auto &[s, at] : bad) EXPECT_EQ(text::utf8_invalid_at(s), at) << show(s);
    EXPECT_TRUE(text::is_valid_utf8("한국어 \U0001F600"));
}
