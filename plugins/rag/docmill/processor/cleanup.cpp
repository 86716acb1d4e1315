#include "plugins/rag/docmill/processor/cleanup.hpp"

#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::cleanup {

namespace text = common::text;
using common::regex::Regex;
using common::regex::Subject;

namespace {

struct Patterns {
    Regex nan{R"(\bNaN\b)"};
    // Gurmukhi block, C0 controls, Samaritan letters: disjoint ranges, so no
    // character is counted twice.
    Regex broken[3] = {Regex("[\u0A00-\u0A7F]{3,}"), Regex(R"([\x00-\x1F]{2,})"), Regex("[\u0800-\u0815]{3,}")};
    Regex table_piece{R"((\|[^|\n]*\|(?:\n\|[^|\n]*\|)*))"};
    Regex blank_lines{R"(\n\s*\n+)"};
    Regex unnamed_cell{R"(\|\s*Unnamed:\s*\d+\s*\|)"};
    Regex hangul{"[가-힣]"};
};

const Patterns &patterns() {
    static const Patterns p;
    return p;
}

constexpr double REPORT_RATIO = 0.5;
constexpr double REJECT_RATIO = 0.8;

}  // namespace

std::optional<std::string> clean_text_string(std::string_view input) {
    if (input.empty()) return std::nullopt;
    const Patterns &p = patterns();
    // Checks the UTF-8 once; every later scan runs over this text or pieces of it.
    std::string cleaned = p.nan.sub("", Subject(input));
    Subject subject = Subject::trusted(cleaned);

    size_t total_len = text::cp_len(cleaned);
    size_t broken_len = 0;
    for (const Regex &pattern : p.broken)
        pattern.for_each(subject, [&](const common::regex::Match &m) {
            broken_len += m.cp_end() - m.cp_start();
            return true;
        });
    double ratio = total_len > 0 ? static_cast<double>(broken_len) / static_cast<double>(total_len) : 0.0;
    if (ratio > REPORT_RATIO) {
        logger().info("텍스트 품질 검사 - 총 길이: " + std::to_string(total_len) + ", 깨진 문자: " +
                      std::to_string(broken_len) + ", 비율: " + text::format_fixed(ratio * 100, 2) + "%");
        if (ratio > REJECT_RATIO) logger().info("깨진 텍스트 비율이 80%를 초과하여 텍스트를 거부합니다.");
    }
    if (ratio > REJECT_RATIO) return std::nullopt;

    // Table cells are set aside from the blank-line collapse and get the
    // Unnamed clean-up. A piece starts and ends with a pipe and its line breaks
    // are each followed by a pipe, so no white-space run crosses a piece's edge
    // and none inside a piece holds two line breaks: collapsing the text
    // between the pieces and cleaning each piece where it stands gives what a
    // set-aside under placeholders would, in one pass and without a placeholder
    // text that the input itself might contain.
    std::string out;
    out.reserve(cleaned.size());
    std::string_view whole(cleaned);
    // Most gaps hold a single line break and most cells no "Unnamed": those are
    // copied as they are, without a pattern run.
    auto add_gap = [&](std::string_view gap) {
        size_t first = gap.find('\n');
        if (first == std::string_view::npos || gap.find('\n', first + 1) == std::string_view::npos)
            out += gap;
        else
            out += p.blank_lines.sub("\n\n", Subject::trusted(gap));
    };
    size_t gap_start = 0;
    p.table_piece.for_each(subject, [&](const common::regex::Match &m) {
        add_gap(whole.substr(gap_start, m.start() - gap_start));
        std::string_view piece = m.view();
        if (piece.find("Unnamed:") == std::string_view::npos)
            out += piece;
        else
            out += p.unnamed_cell.sub("| |", Subject::trusted(piece));
        gap_start = m.end();
        return true;
    });
    add_gap(whole.substr(gap_start));
    return std::string(text::strip(out));
}

std::optional<std::string> clean_text(std::string_view input) {
    const Patterns &p = patterns();
    Subject subject(input);
    if (text::cp_len(input) > 10 && p.hangul.search(subject)) {
        logger().info("HWP/HWPX 텍스트로 추정됨 - 품질 검사를 완화합니다.");
        std::string tidied(text::strip(p.blank_lines.sub("\n\n", Subject::trusted(input))));
        if (text::cp_len(tidied) > 10) return tidied;
    }
    auto result = clean_text_string(input);
    if (!result || result->empty()) return std::nullopt;
    return result;
}

std::vector<std::string> clean_chunks(const std::vector<std::string> &texts) {
    std::vector<std::string> out;
    for (const auto &t : texts) {
        if (t.empty()) continue;
        auto cleaned = clean_text_string(t);
        if (cleaned && !cleaned->empty()) out.push_back(std::move(*cleaned));
    }
    return out;
}

std::optional<std::string> clean_list_parts(const std::vector<ListItem> &items) {
    std::vector<std::string> parts;
    for (const auto &item : items) {
        switch (item.kind) {
            case ListItem::Kind::NONE:
                break;
            case ListItem::Kind::CONTENT:
                parts.push_back(item.text);
                break;
            case ListItem::Kind::TEXT: {
                std::string_view trimmed = text::strip(item.text);
                if (!trimmed.empty()) parts.emplace_back(trimmed);
                break;
            }
            case ListItem::Kind::FAILED:
                logger().error("항목을 문자열로 변환하는 중 오류 발생: " + item.text);
                break;
        }
    }
    if (parts.empty()) {
        logger().error("리스트에서 유효한 텍스트를 찾을 수 없습니다.");
        return std::nullopt;
    }
    auto result = clean_text_string(text::join(parts, "\n\n"));
    if (!result || result->empty()) return std::nullopt;
    return result;
}

common::Value postgres_none_default(std::string_view key) {
    if (key == "page_number" || key == "total_pages") return 0;
    if (key == "chunk_index" || key == "total_chunks") return 1;
    if (key == "quality_score" || key == "similarity_score" || key == "relevance_score") return 0.0;
    if (key == "has_table" || key == "has_image" || key == "has_tables") return false;
    return "";
}

}  // namespace docmill::cleanup
