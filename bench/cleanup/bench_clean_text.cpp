// The broken-text check (_clean_text_string) on spreadsheet-like texts: pipe
// tables of thousands of cells under short headers, with NaN and Unnamed
// cells and runs of blank lines, as the Excel and CSV chunkers write them.
// The baseline is one pass of the table pattern over the same text (every
// match found, nothing copied), timed the same way in the same run. Prints
// the ratio per size and the time per MB, which should stay flat.
//
//   bench_cleanup [sizes in MB, default 1 4 16]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "common/regex.hpp"
#include "plugins/rag/docmill/processor/cleanup.hpp"

namespace {

const char *WORDS[] = {"매출", "비용", "이익", "지역", "서울", "부산", "2024", "Q1", "Q2", "합계", "증가", "감소"};

std::string spreadsheet(size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(bytes + 4096);
    int table = 0;
    while (out.size() < bytes) {
        out += "[시트: Sheet" + std::to_string(++table) + "]\n\n\n";
        int columns = 4 + static_cast<int>(rng() % 6);
        out += "|";
        for (int c = 0; c < columns; ++c) out += (c == 2 ? " Unnamed: 2 |" : " 항목" + std::to_string(c) + " |");
        out += "\n|";
        for (int c = 0; c < columns; ++c) out += " --- |";
        out += "\n";
        int rows = 50 + static_cast<int>(rng() % 200);
        for (int r = 0; r < rows; ++r) {
            out += "|";
            for (int c = 0; c < columns; ++c) {
                unsigned pick = rng() % 20;
                if (pick == 0)
                    out += " NaN |";
                else if (pick < 8)
                    out += " " + std::to_string(rng() % 100000) + " |";
                else
                    out += std::string(" ") + WORDS[rng() % 12] + " |";
            }
            out += "\n";
        }
        out += "\n\n  \n";
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1, 4, 16};

    const common::regex::Regex table(R"((\|[^|\n]*\|(?:\n\|[^|\n]*\|)*))");
    std::printf("%6s %12s %12s %8s %14s\n", "MB", "clean s", "pattern s", "ratio", "clean s/MB");
    for (int mb : sizes) {
        std::string text = spreadsheet(static_cast<size_t>(mb) << 20, 7u + static_cast<unsigned>(mb));
        double megabytes = static_cast<double>(text.size()) / (1 << 20);
        size_t kept = 0;
        double clean = bench::warm_best_seconds(3, [&] { kept = docmill::cleanup::clean_text_string(text)->size(); });
        size_t matches = 0;
        double pass = bench::warm_best_seconds(3, [&] {
            matches = 0;
            table.for_each(text, [&](const common::regex::Match &) {
                ++matches;
                return true;
            });
        });
        std::printf("%6.1f %12.4f %12.4f %8.2f %14.4f   (%zu pieces, %zu bytes kept)\n", megabytes, clean, pass,
                    clean / pass, clean / megabytes, matches, kept);
    }
    return 0;
}
