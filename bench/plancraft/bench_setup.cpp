// Throughput of the two text scans of report setup on generated Korean report
// text: the section-reference finder (what analyze_dependencies runs over a
// section's combined prompt) and the section splitter (parse_text_content),
// beside a floor measured in the same run: one pass that decodes the same
// text to code points (one at a time, nothing stored) and finds its line ends. Prints each scan's speed as a
// share of the floor's and the growth of time per MB from the smallest size
// to the largest.
//
//   bench_plancraft [sizes in MB, default 1 4 16]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/timing.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/setup/dependency_analyzer.hpp"
#include "services/report/plancraft/setup/section_parser.hpp"

namespace {

const char *WORDS[] = {"사업", "시장", "분석",   "고객", "매출", "전략", "성장", "기술",   "서비스", "운영",
                       "계획", "투자", "경쟁사", "목표", "규모", "제품", "개발", "마케팅", "비용",   "수익"};
const char *REFS[] = {"시장 분석 섹션에서", "재무 계획 섹션의", "사업 개요 섹션에", "{generated_sections['시장분석']}",
                      "{generated_sections}"};

// A report of headings ("1. …", "가. …", "## …"), bullet lines and prose
// lines that now and then refer to another section.
std::string report_text(size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(bytes + 1024);
    int heading = 0;
    while (out.size() < bytes) {
        switch (rng() % 8) {
            case 0:
                out += std::to_string(++heading) + ". " + WORDS[rng() % 20] + " " + WORDS[rng() % 20] + "\n";
                break;
            case 1:
                out += "## " + std::string(WORDS[rng() % 20]) + " 개요 ---\n";
                break;
            case 2:
            case 3:
                out += "- " + std::string(WORDS[rng() % 20]) + " " + WORDS[rng() % 20] + " 항목\n";
                break;
            default: {
                int words = 6 + static_cast<int>(rng() % 14);
                for (int w = 0; w < words; ++w) {
                    if (w) out += ' ';
                    out += (rng() % 11 == 0) ? REFS[rng() % 5] : WORDS[rng() % 20];
                }
                out += "을 바탕으로 작성하세요.\n";
            }
        }
    }
    return out;
}

volatile size_t g_sink;

}  // namespace

int main(int argc, char **argv) {
    std::vector<double> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atof(argv[i]));
    if (sizes.empty()) sizes = {1, 4, 16};

    std::printf("%8s %10s %10s %10s %9s %9s\n", "MB", "floor MB/s", "refs MB/s", "split MB/s", "refs/flr", "split/flr");
    std::vector<double> refs_per_mb, split_per_mb;
    for (double mb : sizes) {
        std::string text = report_text(static_cast<size_t>(mb * 1024 * 1024), 7);
        double real_mb = static_cast<double>(text.size()) / (1024.0 * 1024.0);
        int rounds = mb <= 1 ? 7 : mb <= 4 ? 5 : 3;
        double floor_s = bench::best_seconds(rounds, [&] {
            size_t lines = 0, cps = 0;
            for (size_t pos = 0; pos < text.size(); ++cps)
                if (common::text::next_cp(text, pos) == U'\n') ++lines;
            g_sink = lines + cps;
        });
        double refs_s = bench::best_seconds(rounds, [&] { g_sink = plancraft::setup::find_references(text).size(); });
        double split_s =
            bench::best_seconds(rounds, [&] { g_sink = plancraft::setup::parse_text_content(text).size(); });
        std::printf("%8.2f %10.1f %10.1f %10.1f %8.1f%% %8.1f%%\n", real_mb, real_mb / floor_s, real_mb / refs_s,
                    real_mb / split_s, 100.0 * floor_s / refs_s, 100.0 * floor_s / split_s);
        refs_per_mb.push_back(refs_s / real_mb);
        split_per_mb.push_back(split_s / real_mb);
    }
    if (sizes.size() > 1) {
        std::printf("time per MB, largest size against smallest: refs %.2fx, split %.2fx\n",
                    refs_per_mb.back() / refs_per_mb.front(), split_per_mb.back() / split_per_mb.front());
    }
    return 0;
}
