/*
 * Holds the JSON writer, reader, repr and truth test to Python's answers. Some tests walk tables
 * from python_cases, where a row is an array read by position: the input first, then any options,
 * and the wanted results last; others compare with literals written out by hand. Writing options
 * travel in DumpOptions and reading options in LoadOptions, and a test sets just the fields it is
 * about, leaving the rest at their defaults. The nesting test runs on a thread with a small stack,
 * so the depth limit has to act before that stack runs out.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <limits>

#include "common/errors.hpp"
#include "python_cases.hpp"

using common::DumpOptions;
using common::Value;
using python_cases::untag;

namespace {
const Value &cases(const char *name) { return python_cases::section("json", name); }
}  // namespace

TEST(JsonDumps, AsPythonWithEveryAsciiAndIndentChoice) {
    for (const auto &c : cases("dumps")) {
        DumpOptions o;
        o.ensure_ascii = c[1].get<bool>();
        o.indent = c[2].get<int>();
        EXPECT_EQ(common::dumps(untag(c[0]), o), c[3].get<std::string>())
            << c[0] << " ensure_ascii=" << o.ensure_ascii << " indent=" << o.indent;
    }
}

TEST(JsonDumps, HandCheckedForms) {
    Value v = Value::object();
    // One character of each kind that is escaped differently. U+1F600 lies past 16 bits, so the
    // ASCII form needs a surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give
    // d83d and lower ten de00. DEL is escaped in the ASCII form but stays raw in the Unicode one,
    // while the control character 0x01 is escaped in both.
    v["t"] = "é\U0001F600\x7f\x01";
    EXPECT_EQ(common::dumps(v), "{\"t\": \"\\u00e9\\ud83d\\ude00\\u007f\\u0001\"}");
    EXPECT_EQ(common::dumps_unicode(v), "{\"t\": \"é\U0001F600\x7f\\u0001\"}");
    // Empty containers must stay on one line even when an indent is set.
    Value nested = Value::parse(R"({"a": [], "b": {}, "c": [1, {"d": null}]})");
    DumpOptions two;
    two.indent = 2;
    EXPECT_EQ(common::dumps(nested, two),
              "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ]\n}");
    // Floats follow Python's repr: 1e16 switches to an exponent with a sign, and 1.0 keeps its
    // ".0" so that it reads back as a float.
    Value nums = Value::array({std::nan(""), std::numeric_limits<double>::infinity(), -1.0 / 0.0, 1e16, 1.0});
    EXPECT_EQ(common::dumps(nums), "[NaN, Infinity, -Infinity, 1e+16, 1.0]");
}

TEST(JsonDumps, Separators) {
    for (const auto &c : cases("separators")) {
        DumpOptions o;
        o.item_separator = c[1].get<std::string>();
        o.key_separator = c[2].get<std::string>();
        EXPECT_EQ(common::dumps(untag(c[0]), o), c[3].get<std::string>());
    }
}

TEST(JsonDumps, NanRefusedWhenNotAllowed) {
    DumpOptions o;
    o.allow_nan = false;
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        // A try block instead of EXPECT_THROW, because the message is compared as well as the
        // type.
        try {
            common::dumps(Value::array({1, bad}), o);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const common::ValueError &e) {
            EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
        }
    }
    // Finite floats are still written under the same options.
    EXPECT_EQ(common::dumps(Value(1.5), o), "1.5");
}

TEST(JsonPyText, StrAndReprAsPython) {
    for (const auto &c : cases("str_repr")) {
        Value v = untag(c[0]);
        EXPECT_EQ(common::py_str(v), c[1].get<std::string>()) << c[0];
        EXPECT_EQ(common::py_repr(v), c[2].get<std::string>()) << c[0];
    }
}

TEST(JsonTruthy, PythonTruthiness) {
    for (const char *falsy : {"null", "false", "0", "0.0", "-0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(common::truthy(Value::parse(falsy))) << falsy;
    // Strings and containers count by length alone, so "0", a single space, [0] and an object with
    // an empty key are all true.
    for (const char *truthy :
         {"true", "1", "-1", "0.5", "\"0\"", "\" \"", "[0]", "{\"\": null}", "18446744073709551615"})
        EXPECT_TRUE(common::truthy(Value::parse(truthy))) << truthy;
}

TEST(JsonLoads, OrderDuplicatesAndByteOrderMark) {
    Value v = common::loads(R"({"z": 1, "a": 2, "z": 3})");
    // Python's dict keeps the first position of a repeated key and its last value.
    EXPECT_EQ(common::dumps(v), R"({"z": 3, "a": 2})");
    try {
        common::loads("\xEF\xBB\xBF{}");
        ADD_FAILURE() << "a byte-order mark was accepted";
    } catch (const common::ValueError &e) {
        EXPECT_STREQ(e.what(), "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    }
    EXPECT_THROW(common::loads("{} x"), common::ValueError);
    EXPECT_THROW(common::loads(""), common::ValueError);
    // 2^64 - 1, the largest value that still fits an unsigned 64-bit integer, must come back
    // exact.
    EXPECT_EQ(common::loads("18446744073709551615").get<uint64_t>(), 18446744073709551615ULL);
}

TEST(JsonLoads, AsPythonOnNonFiniteNamesDuplicatesAndErrors) {
    // [text, "ok", json.dumps(json.loads(text))] or [text, error type, str(error)].
    for (const auto &c : cases("loads")) {
        const std::string text = c[0].get<std::string>(), kind = c[1].get<std::string>();
        const std::string want = c[2].get<std::string>();
        // Each way out checks the kind, so a text that parses when an error was wanted fails just
        // as one that throws when "ok" was wanted.
        try {
            Value v = common::loads(text);
            EXPECT_EQ(kind, "ok") << text;
            EXPECT_EQ(common::dumps(v), want) << text;
        } catch (const common::RecursionError &e) {
            EXPECT_EQ(kind, "RecursionError") << text;
            EXPECT_EQ(e.what(), want) << text;
        } catch (const common::ValueError &e) {
            EXPECT_EQ(kind, "JSONDecodeError") << text;
            EXPECT_EQ(e.what(), want) << text;
        }
    }
}

// Runs fn on a thread with a 1 MB stack (what some hosts give their workers).
static void on_small_stack(void (*fn)()) {
    // fn is a plain function pointer so that it can pass through the thread's void * argument; a
    // lambda given here must therefore capture nothing.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1 << 20);
    pthread_t t;
    auto body = [](void *arg) -> void * {
        reinterpret_cast<void (*)()>(arg)();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&t, &attr, body, reinterpret_cast<void *>(fn)), 0);
    // Waiting here keeps the thread's checks inside the running test.
    pthread_join(t, nullptr);
    pthread_attr_destroy(&attr);
}

static Value nested(int depth) {
    // The starting empty array is already one level, hence the loop from 1: nested(3) is [[[]]].
    Value v = Value::array();
    for (int i = 1; i < depth; ++i) v = Value::array({std::move(v)});
    return v;
}

TEST(JsonDepth, OneLimitForReadingWritingAndRepr) {
    on_small_stack([] {
        // An array nested max deep is written as max opening and max closing brackets, so 2 * max
        // characters; one level more must be refused.
        const int max = common::NESTING_DEPTH_MAX;
        Value ok = nested(max), deep = nested(max + 1);
        EXPECT_EQ(common::dumps(ok).size(), 2u * max);
        EXPECT_EQ(common::py_repr(ok).size(), 2u * max);
        EXPECT_EQ(common::loads(common::dumps(ok)), ok);
        try {
            common::dumps(deep);
            ADD_FAILURE() << "no error past the limit";
        } catch (const common::RecursionError &e) {
            EXPECT_STREQ(e.what(), "maximum recursion depth exceeded while encoding a JSON object");
        }
        EXPECT_THROW(common::py_repr(deep), common::RecursionError);
        // One past the limit checks the boundary, and 100000 checks that reading stops at the
        // limit instead of recursing through the whole input. The text without closing brackets
        // must fail for its depth, not for its missing end, so the limit has to be applied as
        // brackets open.
        for (int depth : {max + 1, 100000}) {
            EXPECT_THROW(common::loads(std::string(depth, '[') + std::string(depth, ']')), common::RecursionError);
            EXPECT_THROW(common::loads(std::string(depth, '[')), common::RecursionError);
        }
    });
}

TEST(JsonLoads, NumberKindsAsTheLibraryParserGivesThem) {
    // Readers (safetensors offsets) ask for unsigned integers; negatives are signed.
    for (const char *text : {"0", "7", "18446744073709551615", "-1", "-0", "1.5", "1e2", "[3, -4]"})
        EXPECT_EQ(common::loads(text), Value::parse(text)) << text;
    EXPECT_TRUE(common::loads("12").is_number_unsigned());
    // Both questions are asked because being an integer does not by itself rule out the unsigned
    // kind.
    EXPECT_TRUE(common::loads("-12").is_number_integer() && !common::loads("-12").is_number_unsigned());
}

TEST(JsonLoads, ExactIntegersAndCarriedSurrogatesOnlyWhenAskedFor) {
    // 400 digits are far beyond the largest double, about 1.8e308, so without exact_integers this
    // number can only become infinity.
    const std::string nines(400, '9');
    common::LoadOptions exact;
    exact.exact_integers = true;
    exact.carry_surrogates = true;
    // Integers past 64 bits keep every digit, as Python's int does; str(), repr()
    // and json.dumps give them back unchanged.
    for (const std::string &digits :
         {std::string("18446744073709551616"), std::string("-9223372036854775809"), nines}) {
        // The first two values are the nearest ones outside 64 bits: 2^64 above the unsigned range
        // and -2^63 - 1 below the signed one.
        Value v = common::loads("[" + digits + "]", exact);
        // An ASSERT, so that the digits are not asked of a value of another kind.
        ASSERT_TRUE(common::is_big_integer(v[0])) << digits;
        EXPECT_EQ(common::big_integer_digits(v[0]), digits);
        EXPECT_EQ(common::dumps(v), "[" + digits + "]");
        EXPECT_EQ(common::py_str(v[0]), digits);
        EXPECT_EQ(common::py_repr(v), "[" + digits + "]");
        EXPECT_TRUE(common::truthy(v[0]));
    }
    // Within 64 bits nothing changes, and floats stay floats.
    EXPECT_EQ(common::loads("[18446744073709551615, -1, 1.0, 1e400]", exact),
              common::loads("[18446744073709551615, -1, 1.0, 1e400]"));
    // A lone surrogate escape stays in the text in its three-byte form; a pair
    // still makes one character.
    Value s = common::loads(R"({"s": "a\ud800b", "t": "\udcff", "pair": "\ud83d\ude00"})", exact);
    // The literal is split because a "b" right after \x80 would be read as one more hex digit of
    // the escape.
    EXPECT_EQ(s["s"].get<std::string>(),
              "a\xED\xA0\x80"
              "b");
    EXPECT_EQ(s["t"].get<std::string>(), "\xED\xB3\xBF");
    EXPECT_EQ(s["pair"].get<std::string>(), "\xF0\x9F\x98\x80");

    // Off by default: the landed callers keep their floats and their refusal.
    EXPECT_TRUE(common::loads("18446744073709551616").is_number_float());
    EXPECT_TRUE(std::isinf(common::loads(nines).get<double>()));
    EXPECT_THROW(common::loads(R"({"s": "\ud800"})"), common::ValueError);
}
