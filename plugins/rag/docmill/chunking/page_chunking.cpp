/*
 * Turns paged text into chunk records that carry a page value and a page total, from either a list
 * of page items or one text cut at its page headings. In both paths a page of up to three times
 * the chunk size becomes one record, and a longer one is normally split by markdown_pieces. If
 * that split throws, the page is kept whole. Page items that give no record at all fall back to
 * page_documents_joined, while a text without page headings gives nullopt.
 */
#include "plugins/rag/docmill/chunking/page_chunking.hpp"

#include <exception>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/code_points.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::chunking {

namespace text = common::text;
using common::regex::Regex;

namespace {

// A page value from the metadata is passed on unchanged, metadata_page before
// metadata_page_number. Without either, the zero-based position gives the number, so the first
// item is page 1.
common::Value page_number_of(const PageItem &item, size_t position) {
    if (item.metadata_page) return *item.metadata_page;
    if (item.metadata_page_number) return *item.metadata_page_number;
    return static_cast<int64_t>(position + 1);
}

// The heading forms: where pages begin, and the number a heading carries.
const Regex &page_split() {
    // The lookahead has no width, so the split cuts in front of a heading and leaves it in its
    // part, where page_number reads it afterwards. section_split and section_number work together
    // in the same way.
    static const Regex re(R"((?=^#\s*\d+\s*페이지))", common::regex::MULTILINE);
    return re;
}
const Regex &page_number() {
    static const Regex re(R"(^#\s*(\d+)\s*페이지)", common::regex::MULTILINE);
    return re;
}
const Regex &section_split() {
    static const Regex re(R"((?=^##\s+.*?\(\d+\s*페이지\)))", common::regex::MULTILINE);
    return re;
}
const Regex &section_number() {
    static const Regex re(R"(^##\s+.*?\((\d+)\s*페이지\))", common::regex::MULTILINE);
    return re;
}

// A heading number as a page value; one beyond 64 bits keeps its digits as text.
common::Value heading_number(const std::string &digits) {
    if (auto n = text::try_parse_int(digits)) return *n;
    return digits;
}

// A long page split as Markdown: every non-blank piece a record, numbered by
// sub_chunk when the page gave more than one. A failing split throws before
// any record is made.
std::vector<ChunkRecord> markdown_pieces(const std::string &page_text, const common::Value &page, int64_t total_pages,
                                         std::optional<size_t> metadata_item, ChunkSizes sizes,
                                         const SplitterFactory &factory) {
    auto splitter = factory.from_language(Language::MARKDOWN, sizes.chunk_size, sizes.chunk_overlap);
    std::vector<std::string> pieces = splitter->split_text(page_text);
    std::vector<ChunkRecord> records;
    for (size_t k = 0; k < pieces.size(); ++k) {
        std::string_view piece = text::strip(pieces[k]);
        if (piece.empty()) continue;
        ChunkRecord r;
        r.text = std::string(piece);
        r.page = page;
        r.total_pages = total_pages;
        // Blank pieces still use up a number: if the second of three pieces is blank, the records
        // get 1 and 3.
        r.sub_chunk = pieces.size() > 1 ? common::Value(static_cast<int64_t>(k + 1)) : common::Value();
        r.metadata_item = metadata_item;
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace

std::vector<ChunkRecord> chunk_page_documents(const std::vector<PageItem> &items, const std::string &strategy,
                                              ChunkSizes sizes, const SplitterFactory &factory) {
    logger().info("페이지 기반 청킹을 시작합니다 (Document 객체 활용).");
    // Skipped items count too, so this is the size of the input, not the number of pages that gave
    // records.
    const auto total_pages = static_cast<int64_t>(items.size());
    std::vector<ChunkRecord> records;
    auto whole_page = [&](const PageItem &item, const common::Value &page, size_t position) {
        ChunkRecord r;
        r.text = item.text;
        r.page = page;
        r.total_pages = total_pages;
        r.metadata_item = position;
        records.push_back(std::move(r));
    };
    for (size_t position = 0; position < items.size(); ++position) {
        const PageItem &item = items[position];
        common::Value page = page_number_of(item, position);
        std::string_view trimmed = text::strip(item.text);
        // Pages with fewer than 10 code points after trimming give no record but keep their
        // position, so the default numbers of later pages do not shift.
        if (trimmed.empty() || cp_count(trimmed) < 10) continue;
        // The untrimmed text is measured: with a chunk_size of 1000, a page of 3000 stays whole
        // and one of 3001 is split. Strategy "page" keeps any length whole.
        if (strategy == "page" || static_cast<int64_t>(cp_count(item.text)) <= sizes.chunk_size * 3) {
            whole_page(item, page, position);
            continue;
        }
        // markdown_pieces hands over its records only when complete, so a throw inside it leaves
        // none behind and whole_page repeats no text.
        try {
            for (auto &r : markdown_pieces(item.text, page, total_pages, position, sizes, factory))
                records.push_back(std::move(r));
        } catch (const std::exception &) {
            whole_page(item, page, position);
        }
    }
    if (!records.empty()) return records;
    return page_documents_joined(items, sizes, factory);
}

std::optional<std::vector<ChunkRecord>> chunk_page_markers(const std::string &source, ChunkSizes sizes,
                                                           const SplitterFactory &factory) {
    auto to_parts = [](std::vector<std::optional<std::string>> split) {
        std::vector<std::string> parts;
        for (auto &p : split) parts.push_back(p ? std::move(*p) : std::string());
        return parts;
    };
    std::vector<std::string> parts = to_parts(page_split().split(source));
    // The section form is tried only when the page form made no cut; one text is never split by
    // both.
    if (parts.size() <= 1) parts = to_parts(section_split().split(source));
    if (parts.size() <= 1) {
        logger().info("페이지 패턴을 찾을 수 없어 기본 청킹으로 전환합니다.");
        return std::nullopt;
    }
    // Counted ahead of the main loop because every record, including the first, stores the total.
    int64_t total_pages = 0;
    for (const auto &p : parts)
        if (!text::strip(p).empty()) ++total_pages;

    const int64_t threshold = sizes.chunk_size * 3;
    std::vector<ChunkRecord> records;
    for (const auto &part : parts) {
        std::string stripped(text::strip(part));
        if (stripped.empty()) continue;
        const auto subject = common::regex::Subject::trusted(stripped);
        // Stays 1 for a part without a page number, such as text ahead of the first heading. A
        // page heading found in the part wins over a section heading.
        common::Value page = 1;
        if (auto m = page_number().search(subject))
            page = heading_number(*m->group(1));
        else if (auto s = section_number().search(subject))
            page = heading_number(*s->group(1));
        auto whole_page = [&] {
            ChunkRecord r;
            r.text = stripped;
            r.page = page;
            r.total_pages = total_pages;
            records.push_back(std::move(r));
        };
        if (static_cast<int64_t>(cp_count(stripped)) <= threshold) {
            whole_page();
            continue;
        }
        try {
            for (auto &r : markdown_pieces(stripped, page, total_pages, std::nullopt, sizes, factory))
                records.push_back(std::move(r));
        } catch (const std::exception &e) {
            logger().info(std::string("마크다운 분할 실패: ") + e.what() + ", 페이지 전체를 하나의 청크로 사용");
            whole_page();
        }
    }
    logger().info("페이지 기반으로 " + std::to_string(records.size()) + "개의 청크를 생성했습니다.");
    return records;
}

}  // namespace docmill::chunking
