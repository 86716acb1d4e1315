// _convert_durivov_to_documents: every page of a finished vision run as one
// list of chunks, with facts about the run (usable pages, images, tables) and
// a quality score on each.
#include <cmath>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/text_splitter.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/processor/pages/page_records.hpp"
#include "plugins/rag/docmill/processor/pages/page_steps.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::pages {

using common::Value;
using namespace detail;

namespace {

// Facts worked out from all pages before the first one is converted, then repeated on each chunk.
// The run totals have to be complete by then, because maps already written are not updated.
struct RunFacts {
    Value chunking_strategy;
    std::string modification_date;
    std::string file_hash;
    Value rag_mode;
    std::string source;
    // Borrowed from the argument of convert_whole_run and valid only during that call.
    const std::string *file_path;
    Value user_id;
    // Counts all pages given, failed and blank ones included.
    int64_t total_pages = 0;
    // Counts usable pages, not the chunks produced: three pages with one blank give 2, even if the
    // other two are split into five pieces.
    int64_t total_chunks = 0;
    bool any_images = false;
    bool any_tables = false;
};

// The page facts of one chunk.
struct PageFacts {
    // Points into the caller's page list; the facts are used up while that page is converted.
    const PageInput *page;
    int64_t image_count;
    bool has_table;
};

// The chunk's map with the kind's extra key after `format`; `timestamp` stays
// null for the caller's shared date-time value.
Value run_metadata(const RunFacts &r, const PageFacts &p, double score, const char *extra_key,
                   const Value &extra_value) {
    Value m = Value::object();
    m["source"] = r.source;
    m["filename"] = r.source;
    m["full_path"] = ingest::stored_path_text(*r.file_path);
    m["page_number"] = p.page->page_num;
    m["page"] = p.page->page_num;
    m["total_pages"] = r.total_pages;
    m["total_chunks"] = r.total_chunks;
    m["user_id"] = r.user_id;
    m["processed_by"] = "durivov";
    m["format"] = "markdown";
    // A null key means the kind has no extra entry, and `extra_value` is then ignored.
    if (extra_key) m[extra_key] = extra_value;
    m["has_visual_description"] = p.page->has_description;
    // True for the whole run once one page has images, while `image_count` stays the page's own.
    // If page 1 has three images and page 2 none, page 2 gets `has_images` true and `image_count`
    // 0. `has_tables` follows the same rule.
    m["has_images"] = p.image_count > 0 || r.any_images;
    m["has_tables"] = p.has_table || r.any_tables;
    m["image_count"] = p.image_count;
    // A flag in number form: a page with several tables still gives 1.
    m["table_count"] = p.has_table ? 1 : 0;
    m["quality_score"] = score;
    m["timestamp"] = nullptr;
    m["modification_date"] = r.modification_date;
    m["file_hash"] = r.file_hash;
    m["rag_mode"] = r.rag_mode;
    m["chunking_strategy"] = r.chunking_strategy;
    m["extraction_method"] = "durivov";
    return m;
}

// The page text: its markdown, with the description block whenever there is a description.
std::string page_text(const PageInput &page) {
    // No setting is consulted here, unlike convert_single_page, where `add_page_description` must
    // be on.
    return page.has_description ? markdown_with_description(page) : markdown_text(page);
}

// Looks for tables in the markdown alone, so a table inside the description does not count.
PageFacts facts_of(const PageInput &page) { return {&page, image_count(page), has_table(markdown_text(page))}; }

void page_strategy(const PageInput &page, const RunFacts &r, std::vector<PageChunk> &out) {
    std::string text = page_text(page);
    if (page.has_description)
        logger().info("📄 페이지 " + page.page_num_text + ": 시각적 설명을 청크 내용에 추가 (" +
                      std::to_string(common::text::cp_len(page.description)) + "자)");
    // Scored with the description included, and before `text` is moved into the chunk below.
    double score = quality_score(text, 1000);
    PageFacts p = facts_of(page);
    // `total_images` and `image_count` carry the same number in this kind.
    Value m = run_metadata(r, p, score, "total_images", p.image_count);
    out.push_back({std::move(text), std::move(m)});
}

void markdown_strategy(const PageInput &page, const RunFacts &r, const PageServices &services,
                       std::vector<PageChunk> &out) {
    std::string text = page_text(page);
    MarkdownSplitter split = services.markdown_splitter();
    try {
        // The split finishes before anything is appended, so a splitter that throws leaves no
        // partial sections of this page in `out`, which already holds the chunks of earlier pages.
        auto sections = split(text);
        PageFacts p = facts_of(page);
        for (auto &section : sections) {
            // Each section is scored on its own text with 500 as second argument; whole pages are
            // scored with 1000.
            Value set = run_metadata(r, p, quality_score(section.page_content, 500), nullptr, Value());
            Value m = std::move(section.metadata);
            if (!m.is_object()) m = Value::object();
            // Page keys win over splitter keys of the same name; the splitter's other keys remain.
            for (auto it = set.begin(); it != set.end(); ++it) m[it.key()] = it.value();
            out.push_back({std::move(section.page_content), std::move(m)});
        }
    } catch (const std::exception &e) {
        logger().warning("⚠️  페이지 " + page.page_num_text +
                         " Markdown 청킹 실패, 전체 페이지로 처리: " + e.what());
        double score = quality_score(text, 1000);
        // Worked out again because the facts in the try block are out of scope here.
        PageFacts p = facts_of(page);
        Value m = run_metadata(r, p, score, "chunking_error", e.what());
        out.push_back({std::move(text), std::move(m)});
    }
}

void recursive_strategy(const PageInput &page, const RunFacts &r, const Value &settings, std::vector<PageChunk> &out) {
    std::string text = page_text(page);
    chunking::RecursiveSplitterParams params;
    params.chunk_size = size_setting(settings, "chunk_size", 500);
    params.chunk_overlap = size_setting(settings, "chunk_overlap", 50);
    // The score belongs to the whole page text and is copied to each piece, so a short last piece
    // carries the same score as the first.
    double score = quality_score(text, 1000);
    PageFacts p = facts_of(page);
    chunking::RecursiveCharacterTextSplitter splitter(params);
    Value m = run_metadata(r, p, score, nullptr, Value());
    for (auto &piece : splitter.split_text(text)) out.push_back({std::move(piece), m});
}

// datetime.now() read from the injectable clock, so a test can hold it.
common::datetime::DateTime clock_now() {
    double t = common::clock::now();
    // Rounding down keeps the fraction from going negative before 1970: -0.25 becomes second -1
    // and 750000 microseconds.
    double whole = std::floor(t);
    int micro = static_cast<int>(std::llround((t - whole) * 1e6));
    // A fraction such as 0.9999997 rounds to 1000000, which is no valid microsecond; it is held at
    // 999999 instead of carrying into the next second.
    if (micro > 999999) micro = 999999;
    return common::datetime::from_timestamp_local(static_cast<int64_t>(whole), micro);
}

}  // namespace

// Works in two passes: the first gathers run totals from all pages, the second converts page by
// page, so chunks keep page order. An exception in either pass loses the whole result, including
// chunks already built.
WholeRunResult convert_whole_run(const std::vector<PageInput> &pages, const std::string &file_path,
                                 const Value &user_id, const Value &settings, const PageServices &services) {
    WholeRunResult result;
    RunFacts r;
    r.chunking_strategy = setting(settings, "durivov_chunking_strategy", "page");
    Strategy strategy = strategy_of(r.chunking_strategy);
    result.current_time = clock_now();
    std::string date_path = file_path;
    // Only the date lookup drops the "#": "a.pdf#" is looked up as "a.pdf", while the hash and the
    // stored names keep the path as given.
    if (common::text::ends_with(date_path, ".pdf#")) date_path.pop_back();
    r.modification_date = services.document_date(date_path);
    r.file_hash = file_hash(file_path);
    r.rag_mode = setting(settings, "rag_mode", "intelligence");
    r.source = ingest::stored_path_text(common::paths::basename(file_path));
    r.file_path = &file_path;
    r.user_id = user_id;
    r.total_pages = static_cast<int64_t>(pages.size());
    // Also acts as a type check: markdown that is not text throws here unless the page has failed,
    // so the pages converted below all hold text.
    for (const auto &page : pages)
        if (!page.error && !common::text::strip(markdown_text(page)).empty()) ++r.total_chunks;
    int64_t images = 0;
    // Failed pages are counted too, so one whose images have no length stops the run.
    for (const auto &page : pages) images += image_count(page);
    r.any_images = images > 0;
    // The type test is needed because a failed page can reach this point with markdown that is not
    // text.
    for (const auto &page : pages)
        if (page.markdown_is_text && has_table(page.markdown)) r.any_tables = true;

    for (const auto &page : pages) {
        // Comes before the error test, so a failed page must have a number as well.
        if (!page.has_page_num) missing_page_num();
        if (page.error) {
            logger().warning("⚠️  페이지 " + page.page_num_text + " 처리 실패, 건너뜀: " + page.error_text);
            continue;
        }
        if (markdown_blank(page)) {
            logger().warning("⚠️  페이지 " + page.page_num_text + " 내용 없음, 건너뜀");
            continue;
        }
        switch (strategy) {
            case Strategy::PAGE:
                page_strategy(page, r, result.chunks);
                break;
            case Strategy::MARKDOWN:
                markdown_strategy(page, r, services, result.chunks);
                break;
            case Strategy::RECURSIVE:
                recursive_strategy(page, r, settings, result.chunks);
                break;
        }
    }
    logger().info("📊 Durivov 문서 변환 완료: " + std::to_string(pages.size()) + "페이지 → " +
                  std::to_string(result.chunks.size()) + "청크");
    return result;
}

}  // namespace docmill::pages
