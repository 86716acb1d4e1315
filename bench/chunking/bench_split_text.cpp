// split_text throughput (MB/s) on a generated mixed Korean/English prose corpus
// with default settings, and on a variant with table and metadata markers,
// beside one PCRE2 split pass of the default separators over the same text: the
// wrapper's JIT scan that finds every split point, its UTF-8 check included
// (the pieces are not copied, so allocation noise stays out of the baseline).
// Prints the ratio per size and the growth from 2 to 20 MB.
//
//   bench_chunking [--default-malloc] [sizes in MB, default 2 8 20]
//
// By default the allocator keeps freed memory (no trimming, no mmap for large
// blocks): otherwise glibc hands every multi-megabyte text back to the kernel and
// each call pays fresh page faults, which on a shared machine swamps the
// algorithm (linear in instructions: callgrind counts 9.7x for 10x the input).
// --default-malloc measures with glibc's defaults.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/regex.hpp"
#include "plugins/rag/docmill/chunking/split_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const char *KO_WORDS[] = {"문서", "분석", "결과", "데이터", "시스템", "사용자", "검색", "품질", "처리", "모델",
                          "기업", "시장", "성장", "전략",   "정책",   "기술",   "개발", "운영", "관리", "보고서"};
const char *KO_ENDINGS[] = {"입니다", "합니다", "했습니다", "됩니다", "있습니다"};
const char *EN_WORDS[] = {"document", "search", "quality", "system", "model", "index", "vector",    "report",
                          "market",   "growth", "policy",  "data",   "query", "chunk", "embedding", "pipeline"};
const char *PUNCT[] = {". ", ". ", ". ", "! ", "? "};

// Deterministic prose: sentences of Korean and English words, paragraphs of 3 to 9
// sentences separated by blank lines, now and then a single line break.
std::string prose(size_t bytes, bool markers, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(bytes + 4096);
    int paragraph = 0;
    while (out.size() < bytes) {
        if (markers && paragraph % 12 == 11) {
            out += "[표 " + std::to_string(paragraph) + "]\n| 항목 | 값 | 비고 |\n| 매출 | " +
                   std::to_string(rng() % 1000) + " | 증가 |\n| 비용 | " + std::to_string(rng() % 1000) +
                   " | 감소 |\n\n";
            if (paragraph % 36 == 35) out += "[메타데이터] 작성자: 홍길동, 작성일: 2024-03-05\n\n";
        }
        int sentences = 3 + static_cast<int>(rng() % 7);
        for (int s = 0; s < sentences; ++s) {
            int words = 4 + static_cast<int>(rng() % 10);
            for (int w = 0; w < words; ++w) {
                if (w) out += (rng() % 9 == 0) ? ", " : " ";
                if (rng() % 3 == 0)
                    out += EN_WORDS[rng() % 16];
                else
                    out += KO_WORDS[rng() % 20];
            }
            out += KO_ENDINGS[rng() % 5];
            out += PUNCT[rng() % 5];
            if (rng() % 11 == 0) out += "\n";
        }
        out += "\n\n";
        ++paragraph;
    }
    return out;
}

template <class F>
double best_seconds(int rounds, F &&f) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

struct Result {
    double split_text_s, pcre_s;
    size_t records, pieces;
};

Result measure(const std::string &text) {
    docmill::chunking::ChunkingServices services;
    services.settings = [] { return common::Value::object(); };  // the defaults: 1000 / 200
    docmill::chunking::SplitTextArgs args;
    args.text = text;
    static const common::regex::Regex separators("\n\n|\n|\\.|!|\\?|,| ");
    Result r{};
    docmill::chunking::split_text(args, services);  // warm-up
    r.split_text_s = best_seconds(3, [&] { r.records = docmill::chunking::split_text(args, services).size(); });
    r.pcre_s = best_seconds(3, [&] { r.pieces = separators.count(text) + 1; });
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<double> sizes;
    bool default_malloc = false;
    for (int k = 1; k < argc; ++k) {
        if (std::string(argv[k]) == "--default-malloc")
            default_malloc = true;
        else
            sizes.push_back(std::atof(argv[k]));
    }
    if (!default_malloc) {
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
    }
    if (sizes.empty()) sizes = {2, 8, 20};

    struct Row {
        const char *corpus;
        double mb, split_mbps, pcre_mbps, seconds;
        size_t records;
    };
    std::vector<Row> rows;
    for (bool markers : {false, true}) {
        for (double mb : sizes) {
            std::string text = prose(static_cast<size_t>(mb * 1e6), markers, 42);
            Result r = measure(text);
            double real_mb = static_cast<double>(text.size()) / 1e6;
            rows.push_back({markers ? "markers" : "prose", real_mb, real_mb / r.split_text_s, real_mb / r.pcre_s,
                            r.split_text_s, r.records});
        }
    }
    std::fflush(stdout);
    std::printf("\nallocator: %s\n", default_malloc ? "glibc defaults" : "freed memory kept (see --default-malloc)");
    std::printf("%-8s %8s %10s %14s %14s %8s\n", "corpus", "MB", "records", "split_text MB/s", "pcre2 split MB/s",
                "ratio");
    for (const auto &row : rows)
        std::printf("%-8s %8.1f %10zu %14.1f %14.1f %8.2f%s\n", row.corpus, row.mb, row.records, row.split_mbps,
                    row.pcre_mbps, row.split_mbps / row.pcre_mbps,
                    std::string(row.corpus) == "prose"
                        ? (row.split_mbps / row.pcre_mbps >= 0.25 ? "  (aim >= 0.25: met)" : "  (aim >= 0.25: MISSED)")
                        : "");
    // Growth: seconds per MB at the largest size over each smaller one (1.00 is
    // linear). A 2 MB text stays in the cache and the 20 MB one does not, so the
    // step from the middle size says more about the algorithm than the first.
    for (const char *corpus : {"prose", "markers"}) {
        std::vector<const Row *> mine;
        for (const auto &row : rows)
            if (std::string(row.corpus) == corpus) mine.push_back(&row);
        if (mine.size() < 2) continue;
        const Row *last = mine.back();
        for (size_t k = 0; k + 1 < mine.size(); ++k)
            std::printf("growth %-8s seconds per MB at %.0f MB / at %.0f MB: %.2f (1.00 is linear)\n", corpus, last->mb,
                        mine[k]->mb, (last->seconds / last->mb) / (mine[k]->seconds / mine[k]->mb));
    }
    return 0;
}
