// The business analyses' records without Python: the checks of an answer
// with their lines, the completion summary's defaults and cut, the cache file
// text, and the target-market and competitor records.
#include "services/report/plancraft/content/business_analysis.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "services/report/plancraft/content/competitor_analysis.hpp"
#include "services/report/plancraft/content/target_market.hpp"

namespace business_analysis {

using common::Value;
namespace pc = plancraft::content;
using plancraft::LogLevel;

// The smallest answer that passes, with one unknown field added. It shows that null is accepted
// for some fields and that an empty list satisfies key_features. Tests break one thing at a time
// from here.
Value good() {
    return Value::parse(R"({"product_name": "모브", "problem_to_solve": null, "value_proposition": "가치",
        "key_features": [], "target_market": {"market_characteristics": "m", "market_size": null,
        "customer_segments": [], "region": null}, "extra": 1})");
}

// The lines and the message of one validation run ("" when it passed).
std::pair<std::vector<std::string>, std::string> check(Value &answer) {
    std::vector<std::string> lines;
    try {
        // Validation works on the answer in place, so the caller's value may come back changed.
        // Lines are collected outside the try block and survive the exception, which lets a failed
        // run be compared line by line.
        pc::validate_business_info(answer, [&](LogLevel level, const std::string &line) {
            // Error lines are marked E, and every other level becomes D.
            lines.push_back((level == LogLevel::error ? "E " : "D ") + line);
        });
    } catch (const common::ValueError &e) {
        return {lines, e.what()};
    }
    return {lines, ""};
}

TEST(ValidateBusinessInfo, PassingAnswerKeepsEverythingButTheCut) {
    Value answer = good();
    std::string name;
    // Sixty syllables make 180 bytes. The cut is at 50 characters, which is 150 bytes, so the
    // limit counts characters and cannot split a syllable.
    for (int i = 0; i < 60; ++i) name += "가";
    answer["product_name"] = name;
    auto [lines, message] = check(answer);
    EXPECT_EQ(message, "");
    EXPECT_EQ(lines.back(), "D 모든 검증 통과");
    // The line shows the uncut name, so it is logged before the name is shortened.
    EXPECT_EQ(lines[1], "D 서비스/제품명 검증: " + name);
    EXPECT_EQ(answer["product_name"].get<std::string>(), name.substr(0, 150));
    EXPECT_EQ(answer["extra"], 1);
}

TEST(ValidateBusinessInfo, OnlyTheFirstFaultIsReported) {
    Value answer = good();
    // Two faults are present, a missing field and an empty name. The missing field is checked
    // first and ends the run, so the empty name is neither logged nor named in the message.
    answer.erase("target_market");
    answer["product_name"] = "";
    auto [lines, message] = check(answer);
    EXPECT_EQ(message, "필수 필드 누락: target_market");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "D ---------------------------응답 검증 시작...", "E 필수 필드 누락: ['target_market']",
                         "E 현재 필드: ['product_name', 'problem_to_solve', 'value_proposition', 'key_features', "
                         "'extra']"}));
    // A default-made value is null, and the log names its type as Python does, NoneType. Running
    // the check twice is harmless, since the first run leaves it null.
    Value null_answer;
    EXPECT_EQ(check(null_answer).second, "응답이 JSON 형식이 아닙니다");
    EXPECT_EQ(check(null_answer).first.back(), "E 응답 타입 오류: NoneType");
}

TEST(CompletionSummary, DefaultsAndCut) {
    EXPECT_EQ(pc::completion_summary(Value::object()),
              "✅ 기본정보 분석이 완료되었습니다!\n\n📋 주제: 정보없음\n🎯 목표시장: 정보없음\n💡 핵심가치: 정보없음");
    std::string hundred(100, 'a');
    // The proposition has 101 characters, one over the limit: the first 100 are kept and three
    // dots are added. A target market object without usable text gets the same default as a
    // missing one.
    Value record = {{"product_name", "p"}, {"target_market", {{"x", 1}}}, {"value_proposition", hundred + "b"}};
    EXPECT_EQ(pc::completion_summary(record),
              "✅ 기본정보 분석이 완료되었습니다!\n\n📋 주제: p\n🎯 목표시장: 정보없음\n💡 핵심가치: " + hundred + "...");
}

TEST(BusinessInfoFile, RecordThenTimeKoreanKept) {
    // The time is passed in as text, which makes the whole output predictable. The record comes
    // before the time, and the indentation is two spaces.
    EXPECT_EQ(pc::business_info_file_text(Value{{"product_name", "모브"}}, "2025-02-01T00:00:00"),
              "{\n  \"business_info\": {\n    \"product_name\": \"모브\"\n  },\n  \"created_at\": "
              "\"2025-02-01T00:00:00\"\n}");
}

TEST(Records, DefaultsAndDistinctQueries) {
    Value d = pc::default_business_info("x");
    EXPECT_EQ(d["error"], "사업 정보 분석 실패: x");
    // The error sits among the six entries of the default record, so a caller can tell a failed
    // analysis from a real one by that key.
    EXPECT_EQ(d.size(), 6u);
    // The flag selects the wording: true reports an answer that could not be parsed, false an
    // analysis that failed. Comparing the dumped text below also fixes the order of the keys.
    EXPECT_EQ(pc::target_market_default(true)["market_characteristics"], "정보 파싱 오류");
    EXPECT_EQ(
        pc::target_market_default(false).dump(),
        R"({"market_characteristics":"정보 분석 오류","market_size":"분석 필요","customer_segments":["일반 고객"],"region":"국내"})");
    // Duplicates are dropped by first appearance and the result is not sorted, so b stays ahead of
    // a.
    EXPECT_EQ(pc::distinct_queries({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
}

}  // namespace business_analysis
