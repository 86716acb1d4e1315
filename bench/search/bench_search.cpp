// tokenize + structure/content/length scores over 100,000 chunk texts of mixed
// Korean and English, beside a floor pass that only lower-cases (ICU) and
// splits on Python whitespace. Prints chunks per second and the ratio to the
// floor measured in this run (the target is at least 0.25).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "plugins/rag/docmill/search/text_scores.hpp"
#include "plugins/rag/docmill/search/tokenizer.hpp"

namespace {

// Measures text tokenizing and scoring as a rate that can be compared between machines, by
// dividing it by a simpler pass over the same texts in the same process. The generated corpus is a
// function-local static that main builds before the run starts, and the benchmark functions then
// read it without changing it. Each benchmark reports a chunks_per_s counter; RatioReporter
// collects these counters as results arrive and prints the ratios once the whole run is over.
constexpr size_t CHUNK_COUNT = 100'000;

// Deterministic chunk texts: Korean nouns with particles, English words in
// mixed case, numbers, punctuation, a heading now and then and paragraph breaks.
const std::vector<std::string> &chunks() {
    // Built on the first call and shared afterwards, so the call in main has to come before the
    // benchmarks or the first one would pay for the generation.
    static const std::vector<std::string> texts = [] {
        const char *korean[] = {"데이터", "분석",   "시스템", "인공지능", "정책", "서비스", "사용자",
                                "보고서", "지역",   "행정",   "클라우드", "보안", "관리",   "프로젝트",
                                "계획",   "전략",   "시장",   "고객",     "매출", "성장",   "기술",
                                "개발",   "플랫폼", "모델",   "검색",     "문서", "결과",   "방법"};
        const char *particles[] = {"", "", "", "은", "는", "이", "가", "을", "를", "의", "에서", "으로", "과", "도"};
        const char *english[] = {"Data",     "analysis",  "the",    "Model",      "search", "RAG",
                                 "pipeline", "of",        "vector", "Index",      "and",    "query",
                                 "LLM",      "embedding", "GPU",    "throughput", "is",     "AI"};
        const char *punct[] = {"", "", "", "", ",", ".", "!", "?", ":", "(참고)", "-", "…"};
        // The fixed seed gives every run of the same build the same texts, which keeps rates
        // comparable between runs.
        std::mt19937 rng(12345);
        // Takes the array by reference, because std::size needs the array type and not a decayed
        // pointer.
        auto pick = [&](auto &arr) -> const char * { return arr[rng() % std::size(arr)]; };
        std::vector<std::string> out;
        out.reserve(CHUNK_COUNT);
        for (size_t k = 0; k < CHUNK_COUNT; ++k) {
            std::string t;
            // Chunk 14, for example, is a multiple of 7 and starts with "제3장 개요", since 14 % 12 +
            // 1 is 3.
            if (k % 7 == 0) t += "제" + std::to_string(k % 12 + 1) + "장 개요\n";
            // Gives 60 to 199 words a chunk.
            size_t words = 60 + rng() % 140;
            for (size_t w = 0; w < words; ++w) {
                // Of the ten values, 0-5 give a Korean noun with a particle, 6-8 an English word
                // and 9 a number. The empty entries in particles and punct leave some words bare.
                unsigned r = rng() % 10;
                if (r < 6)
                    t += std::string(pick(korean)) + pick(particles);
                else if (r < 9)
                    t += pick(english);
                else
                    t += std::to_string(rng() % 5000);
                t += pick(punct);
                t += (rng() % 40 == 0) ? "\n\n" : " ";
            }
            out.push_back(std::move(t));
        }
        return out;
    }();
    return texts;
}

void BM_floor_lower_split(benchmark::State &state) {
    const auto &texts = chunks();
    for (auto _ : state) {
        size_t words = 0;
        for (const auto &t : texts) words += common::text::split(common::text::lower(t)).size();
        benchmark::DoNotOptimize(words);
    }
    // An iteration-invariant rate is multiplied by the iterations and divided by the measured
    // time, so one pass of 100,000 texts in 2 s reports 50,000.
    state.counters["chunks_per_s"] =
        benchmark::Counter(static_cast<double>(texts.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_tokenize_and_scores(benchmark::State &state) {
    const auto &texts = chunks();
    for (auto _ : state) {
        double sum = 0;
        size_t tokens = 0;
        for (const auto &t : texts) {
            tokens += docmill::search::tokenize_views(t).size();
            // The length score takes code points, not bytes, so the counting is part of the timed
            // work.
            sum += docmill::search::structure_score(t) + docmill::search::content_score(t) +
                   docmill::search::length_score(static_cast<double>(common::text::cp_len(t)), 1000);
        }
        // Without these sinks the compiler could drop results that nothing else reads.
        benchmark::DoNotOptimize(sum);
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["chunks_per_s"] =
        benchmark::Counter(static_cast<double>(texts.size()), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_tokenize_with_phrases(benchmark::State &state) {
    const auto &texts = chunks();
    for (auto _ : state) {
        size_t tokens = 0;
        for (const auto &t : texts) tokens += docmill::search::tokenize_views(t, true).size();
        benchmark::DoNotOptimize(tokens);
    }
    state.counters["chunks_per_s"] =
        benchmark::Counter(static_cast<double>(texts.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// Keeps each benchmark's median rate so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            // The reporter finds its figures by this counter name, so a benchmark that does not
            // set it is left out of the ratios.
            auto it = r.counters.find("chunks_per_s");
            if (it == r.counters.end()) continue;
            bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            // Keyed by the bare function name, without the iteration and repetition suffixes, so
            // that Finalize can look it up. Mean and deviation rows are skipped, as they would
            // pass for rates.
            if (median || r.run_type == Run::RT_Iteration) rates_[r.run_name.function_name].push_back(it->second.value);
            if (median) medians_[r.run_name.function_name] = it->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // Prefers the median, then the last rate seen, then 0 for a benchmark that did not run,
        // for example because a filter excluded it.
        auto rate = [&](const std::string &name) {
            auto m = medians_.find(name);
            if (m != medians_.end()) return m->second;
            auto &v = rates_[name];
            return v.empty() ? 0.0 : v.back();
        };
        double floor = rate("BM_floor_lower_split");
        // With no floor rate there is nothing to divide by, so the ratio table is left out.
        if (floor <= 0) return;
        std::printf("\nfloor (lower + split):        %12.0f chunks/s\n", floor);
        for (const char *name : {"BM_tokenize_and_scores", "BM_tokenize_with_phrases"})
            std::printf("%-30s%12.0f chunks/s  ratio to floor %.2f\n", name, rate(name), rate(name) / floor);
        std::printf("target: BM_tokenize_and_scores ratio >= 0.25\n");
    }

  private:
    std::map<std::string, std::vector<double>> rates_;
    std::map<std::string, double> medians_;
};

}  // namespace

// One pass over the corpus is long enough to time by itself, so the iteration count is fixed at
// one; the three repetitions supply the median.
BENCHMARK(BM_floor_lower_split)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_tokenize_and_scores)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_tokenize_with_phrases)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    chunks();  // built once, outside the timings
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
