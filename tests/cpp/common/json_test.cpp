#include "common/json.hpp"

#include <gtest/gtest.h>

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
    v["t"] = "é\U0001F600\x7f\x01";
    EXPECT_EQ(common::dumps(v), "{\"t\": \"\\u00e9\\ud83d\\ude00\\u007f\\u0001\"}");
    EXPECT_EQ(common::dumps_unicode(v), "{\"t\": \"é\U0001F600\x7f\\u0001\"}");
    Value nested = Value::parse(R"({"a": [], "b": {}, "c": [1, {"d": null}]})");
    DumpOptions two;
    two.indent = 2;
    EXPECT_EQ(common::dumps(nested, two),
              "{\n  \"a\": [],\n  \"b\": {},\n  \"c\": [\n    1,\n    {\n      \"d\": null\n    }\n  ]\n}");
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
        try {
            common::dumps(Value::array({1, bad}), o);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const common::ValueError &e) {
            EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
        }
    }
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
    EXPECT_EQ(common::loads("18446744073709551615").get<uint64_t>(), 18446744073709551615ULL);
}
