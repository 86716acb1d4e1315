// Answer processing on 100 KB and 1 MB answers (prose, schema keyword lines
// and one JSON object) against the JSON reader parsing the bare object, in
// the same run. Aim: at least 25% of the reader's speed, and time per MB at
// 1 MB within 1.3x of that at 100 KB.
#include <cstdio>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "common/json.hpp"
#include "services/report/plancraft/llm/json_answer.hpp"

namespace {

std::string bare_object(size_t bytes) {
    std::string s = "{\"content\": \"";
    while (s.size() < bytes) s += "사업 계획의 핵심은 고객 문제의 해결이다. ";
    s += "\", \"items\": [1, 2, 3]}";
    return s;
}

std::string answer_around(const std::string &object, size_t prose_bytes) {
    std::string prose;
    while (prose.size() < prose_bytes) prose += "다음은 요청하신 결과에 대한 설명입니다.\n";
    return prose + "type\nobject\nproperties\n\n```json\n" + object + "\n```\n" + prose;
}

}  // namespace

int main() {
    double per_mb[2] = {0, 0};
    int k = 0;
    for (size_t size : {size_t(100) * 1024, size_t(1024) * 1024}) {
        std::string object = bare_object(size * 8 / 10);
        std::string answer = answer_around(object, size / 10);
        int runs = size < 500000 ? 30 : 8;
        double parse = bench::best_seconds(runs, [&] { (void)common::loads(object); });
        auto sink = [](plancraft::llm::LogLevel, const std::string &) {};
        double process =
            bench::best_seconds(runs, [&] { (void)plancraft::llm::process_json_response(answer, nullptr, 0, sink); });
        double mb = static_cast<double>(answer.size()) / (1024.0 * 1024.0);
        per_mb[k++] = process / mb;
        std::printf("answer %7zu bytes: process %.3f ms, bare parse %.3f ms, speed ratio %.2f (aim >= 0.25)\n",
                    answer.size(), process * 1e3, parse * 1e3, parse / process);
    }
    std::printf("time per MB at 1 MB / at 100 KB: %.2f (aim <= 1.3)\n", per_mb[1] / per_mb[0]);
    return 0;
}
