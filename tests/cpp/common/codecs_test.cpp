// common/codecs against the results Python's own codecs gave for the same bytes
// (data/codec_cases.json, written by tools/codec_tables/gen_codec_cases.py).
#include "common/codecs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/base64.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

namespace {

using common::codecs::Errors;

// Turns each pair of hex digits into one byte, so "b4eb" becomes the two bytes 0xb4 0xeb. A single
// digit left at the end is dropped by the i + 1 bound. Hex lets the JSON file hold input that is
// not valid UTF-8.
std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Read and parsed on the first call only; the decoding and encoding tests then share the same data
// by reference.
const common::Value &cases() {
    static const common::Value data = [] {
        std::ifstream in(std::string(TEST_SOURCE_DIR) + "/tests/cpp/common/data/codec_cases.json");
        std::stringstream ss;
        ss << in.rdbuf();
        return common::loads(ss.str());
    }();
    return data;
}

TEST(Codecs, DecodingMatchesPython) {
    size_t checked = 0;
    for (const auto &c : cases()["decode"]) {
        const std::string enc = c["encoding"], input = unhex(c["input"]);
        // A handler name other than the two tested here falls through to STRICT.
        const Errors errors = c["errors"] == "replace"            ? Errors::REPLACE
                              : c["errors"] == "backslashreplace" ? Errors::BACKSLASHREPLACE
                                                                  : Errors::STRICT;
        SCOPED_TRACE(enc + " " + std::string(c["errors"]) + " " + std::string(c["input"]));
        // A case with an "error" key must raise with exactly that text; without one, its "output"
        // is compared as bytes.
        if (c.contains("error")) {
            try {
                common::codecs::decode(input, enc, errors);
                // Reached only when decode returned normally. It records a failure without leaving
                // the loop, so the remaining cases still run.
                ADD_FAILURE() << "decoded, Python raised: " << c["error"];
            } catch (const common::UnicodeDecodeError &e) {
                EXPECT_EQ(std::string(e.what()), std::string(c["error"]));
            }
        } else {
            EXPECT_EQ(common::codecs::decode(input, enc, errors), unhex(c["output"]));
        }
        ++checked;
    }
    // Without a floor on the count, an empty or cut-down case list would pass without testing
    // anything.
    EXPECT_GT(checked, 1500u);
}

TEST(Codecs, EncodingErrorsMatchPython) {
    for (const auto &c : cases()["encode"]) {
        SCOPED_TRACE(std::string(c["encoding"]) + " " + std::string(c["text"]));
        auto err = common::codecs::encode_error(c["text"].get<std::string>(), c["encoding"].get<std::string>());
        if (c["error"].is_null())
            EXPECT_FALSE(err.has_value()) << *err;
        else
            EXPECT_EQ(err.value_or("<none>"), std::string(c["error"]));
    }
}

TEST(Codecs, NamesAndUnknownEncodings) {
    EXPECT_EQ(common::codecs::canonical_name("UTF8"), "utf-8");
    EXPECT_EQ(common::codecs::canonical_name("euc_kr"), "euc-kr");
    EXPECT_EQ(common::codecs::canonical_name("Windows-1252"), "cp1252");
    EXPECT_EQ(common::codecs::canonical_name("ISO-8859-1"), "latin-1");
    // An unsupported encoding is an empty result from the name lookup but an exception from
    // decode.
    EXPECT_FALSE(common::codecs::canonical_name("shift_jis").has_value());
    EXPECT_THROW(common::codecs::decode("x", "shift_jis"), common::ValueError);
}

TEST(Codecs, DetectionFindsKoreanAndUtf8) {
    const std::string sentence = "대한민국의 수도는 서울이며 인구는 약 천만 명이다. ";
    // The same sentence in the Korean code page.
    const std::string legacy =
        unhex("b4ebc7d1b9ceb1b9c0c720bcf6b5b5b4c220bcadbfefc0ccb8e720c0ceb1b8b4c220bee020c3b5b8b820b8edc0ccb4d92e20");
    std::string utf8_text, legacy_text;
    for (int i = 0; i < 40; ++i) utf8_text += sentence, legacy_text += legacy;
    EXPECT_EQ(common::codecs::detect(utf8_text), "utf-8");
    // Reported as cp949, the superset that decodes every EUC-KR text alike.
    auto found = common::codecs::detect(legacy_text);
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_EQ(found, "cp949");
    EXPECT_EQ(common::codecs::decode(legacy, *found), sentence);
}

}  // namespace

// Base64 against what Python's base64 module gives for the same input.
TEST(Base64, EncodesAndDecodesAsPython) {
    // The last pair needs an explicit length, since a NUL would end a C string. Its bits 00000000
    // 11111111 regroup as 000000 001111 111100, that is 0, 15 and 60, written "AP8" plus one "=".
    const std::pair<std::string, std::string> pairs[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"\xed\x95\x9c", "7ZWc"},
                                                         {std::string("\0\xff", 2), "AP8="}};
    for (const auto &[bytes, text] : pairs) {
        EXPECT_EQ(common::base64_encode(bytes), text);
        EXPECT_EQ(common::base64_decode(text), bytes);
        EXPECT_EQ(common::base64_decode_strict(text), bytes);
    }
    // b64decode without validation: foreign characters skipped, data after
    // complete padding ignored; wrong padding and a lone character refused.
    EXPECT_EQ(common::base64_decode("Zm 9v\n"), "foo");
    EXPECT_EQ(common::base64_decode("Zg==Zm8="), "f");
    // "Zm9vZ" is a whole group followed by one character, whose 6 bits cannot make a byte.
    for (const char *bad : {"Zg", "Zg=", "Z", "Zm9vZ"})
        EXPECT_THROW(common::base64_decode(bad), common::ValueError) << bad;
    // The strict reader skips line breaks only.
    EXPECT_EQ(common::base64_decode_strict("Zm9v\nZg=="), "foof");
    EXPECT_THROW(common::base64_decode_strict("Zm9v!"), common::ValueError);
}
