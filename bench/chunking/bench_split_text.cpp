// split_text throughput (MB/s) on a generated mixed Korean/English prose corpus
// with default settings, and on a variant with table and metadata markers,
// beside one PCRE2 split pass of the default separators over the same text: the
// wrapper's JIT scan that finds every split point, its UTF-8 check included
// (the pieces are not copied, so allocation noise stays out of the baseline).
// Prints the ratio per size and the growth from 2 to 20 MB.
//
//   bench_chunking [sizes in MB, default 2 8 20]
//
// The headline is measured with the allocator a host process has (glibc's
// defaults). A second table repeats it with an allocator that keeps freed memory
// (no trimming, no mmap for large blocks), which only this program sets: the gap
// between the two is what fresh pages cost each call. Last, one table block of
// 10 and of 50 million characters is split, with the growth of time per character.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/split_text.hpp"

namespace {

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
    r.split_text_s = bench::best_seconds(3, [&] { r.records = docmill::chunking::split_text(args, services).size(); });
    r.pcre_s = bench::best_seconds(3, [&] { r.pieces = separators.count(text) + 1; });
    return r;
}

struct Row {
    const char *corpus;
    double mb, split_mbps, pcre_mbps, seconds;
    size_t records;
};

std::vector<Row> run_corpora(const std::vector<double> &sizes) {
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
    return rows;
}

void print_corpora(const char *allocator, const std::vector<Row> &rows, double aim) {
    std::printf("\nallocator: %s\n", allocator);
    std::printf("%-8s %8s %10s %14s %14s %8s\n", "corpus", "MB", "records", "split_text MB/s", "pcre2 split MB/s",
                "ratio");
    for (const auto &row : rows) {
        double ratio = row.split_mbps / row.pcre_mbps;
        std::printf("%-8s %8.1f %10zu %14.1f %14.1f %8.2f", row.corpus, row.mb, row.records, row.split_mbps,
                    row.pcre_mbps, ratio);
        if (aim > 0) std::printf("  (aim >= %.2f: %s)", aim, ratio >= aim ? "met" : "MISSED");
        std::printf("\n");
    }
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
}

// One table block of `chars` characters: a single chunk, whatever its size.
double block_seconds(size_t chars) {
    std::string text = "[표 1]\n";
    const std::string line = "| 항목 | 값 | 비고 |\n";
    for (size_t n = common::text::cp_len(text), step = common::text::cp_len(line); n < chars; n += step) text += line;
    docmill::chunking::ChunkingServices services;
    services.settings = [] { return common::Value::object(); };
    docmill::chunking::SplitTextArgs args;
    args.text = std::move(text);
    return bench::best_seconds(2, [&] {
        if (docmill::chunking::split_text(args, services).size() != 1) std::abort();
    });
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<double> sizes;
    for (int k = 1; k < argc; ++k) sizes.push_back(std::atof(argv[k]));
    if (sizes.empty()) sizes = {2, 8, 20};

    std::vector<Row> host = run_corpora(sizes);
    // Large single blocks, still with the host's allocator.
    double block10 = block_seconds(10'000'000), block50 = block_seconds(50'000'000);

    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    std::vector<Row> tuned = run_corpora(sizes);
    double tuned10 = block_seconds(10'000'000), tuned50 = block_seconds(50'000'000);

    std::fflush(stdout);
    print_corpora("glibc defaults, as in a host process (headline)", host, 0.8);
    std::printf(
        "\none table block: %.2f s at 10M characters, %.2f s at 50M; seconds per character at 50M / at 10M: "
        "%.2f (1.00 is linear)\n",
        block10, block50, (block50 / 50) / (block10 / 10));
    print_corpora("freed memory kept (set by this program only; not what a host gets)", tuned, 0);
    // The block is copied once into its chunk; above glibc's 32 MB mmap ceiling that
    // copy lands on fresh pages on every call, so the host line can grow faster than
    // the work does. This line shows the work alone.
    std::printf(
        "one table block: %.2f s at 10M characters, %.2f s at 50M; seconds per character at 50M / at 10M: "
        "%.2f (1.00 is linear)\n",
        tuned10, tuned50, (tuned50 / 50) / (tuned10 / 10));
    return 0;
}
