// _convert_single_page_to_documents: one page, delivered while its run is
// still going, as the chunks the OCR page store saves at once.
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/text_splitter.hpp"
#include "plugins/rag/docmill/processor/ingest/stored_path.hpp"
#include "plugins/rag/docmill/processor/pages/page_document.hpp"
#include "plugins/rag/docmill/processor/pages/page_records.hpp"
#include "plugins/rag/docmill/processor/pages/page_steps.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::pages {

using common::Value;
using namespace detail;

namespace {

// The facts of the call every chunk carries.
struct CallFacts {
    std::string source;
    // Borrowed from the argument of convert_single_page, so the facts must not outlive that call.
    const std::string *file_path;
    Value page_number;
    Value total_pages;
    Value user_id;
    bool has_description;
    std::string timestamp;
    // May be empty; recursive_strategy then writes null, while the other two kinds write the empty
    // text.
    std::string modification_date;
    std::string file_hash;
    Value rag_mode;
};

// The test ignores case, so "YES" turns the description on and text such as "on" leaves it off. A
// JSON true or null is not text and throws; only an absent key means "no".
bool description_switch(const Value &settings) {
    Value v = setting(settings, "add_page_description", "no");
    if (!v.is_string()) throw common::TypeError("add_page_description must be str, not " + std::string(v.type_name()));
    std::string folded = common::text::lower(v.get_ref<const std::string &>());
    return folded == "yes" || folded == "true" || folded == "1";
}

// The keys up to `format`, in the order every kind writes them.
Value head(const CallFacts &f, const char *producer) {
    Value m = Value::object();
    m["source"] = f.source;
    m["filename"] = f.source;
    m["full_path"] = ingest::stored_path_text(*f.file_path);
    m["page_number"] = f.page_number;
    m["total_pages"] = f.total_pages;
    m["user_id"] = f.user_id;
    m["processed_by"] = producer;
    m["format"] = "markdown";
    return m;
}

// The keys from `has_visual_description` to `extraction_method`.
void tail(Value &m, const CallFacts &f, const Value &timestamp, const Value &modification_date,
          const Value &chunking_strategy, const char *producer) {
    m["has_visual_description"] = f.has_description;
    m["timestamp"] = timestamp;
    m["modification_date"] = modification_date;
    m["file_hash"] = f.file_hash;
    m["rag_mode"] = f.rag_mode;
    m["chunking_strategy"] = chunking_strategy;
    m["extraction_method"] = producer;
}

// Gives exactly one chunk holding the whole page. The switch is read before the page is looked at,
// so a wrongly typed setting throws even when the page has no description.
std::vector<PageChunk> page_strategy(const PageInput &page, const CallFacts &f, const Value &settings, bool paddleocr) {
    bool add = description_switch(settings);
    std::string text = markdown_text(page);
    if (page.has_description && add) {
        text = markdown_with_description(page);
        logger().info("📄 페이지 " + page.page_num_text + ": 시각적 설명을 청크 내용에 추가 (" +
                      std::to_string(common::text::cp_len(page.description)) + "자)");
    } else if (page.has_description) {
        logger().info("📄 페이지 " + page.page_num_text +
                      ": 시각적 설명 생성됨 (RAG_ADD_PAGE_DESCRIPTION=no로 청크에 미포함)");
    }
    // Only this strategy can name "paddleocr" as producer; the splitting strategies write
    // "durivov" whatever the page's method.
    const char *producer = paddleocr ? "paddleocr" : "durivov";
    Value m = head(f, producer);
    // Throws when the page's images have no length. The two splitting strategies here never ask
    // for the count, so the same page passes through them.
    m["total_images"] = image_count(page);
    tail(m, f, f.timestamp, f.modification_date, "page", producer);
    m["is_truncated"] = page.is_truncated;
    m["finish_reason"] = page.finish_reason;
    m["input_tokens"] = page.input_tokens;
    // Block keys are present only on block chunks, so a reader has to test for the key and not for
    // false. A block value that is not a map throws, and the page then yields no chunk.
    if (page.has_block) {
        if (!page.block_is_map) throw common::TypeError("block_metadata must be a dict, not " + page.block_kind);
        m["is_block_chunk"] = true;
        m["block_id"] = page.block_id;
        m["block_order"] = page.block_order;
        m["block_label"] = page.block_label;
        m["block_type"] = page.block_type;
        m["bbox"] = page.bbox;
    }
    return {PageChunk{std::move(text), std::move(m)}};
}

// Chooses the text by the same rule as page_strategy, but without logging whether the description
// went in.
std::string text_to_split(const PageInput &page, const Value &settings) {
    bool add = description_switch(settings);
    if (page.has_description && add) return markdown_with_description(page);
    return markdown_text(page);
}

std::vector<PageChunk> markdown_strategy(const PageInput &page, const CallFacts &f, const Value &settings,
                                         const PageServices &services) {
    // Choosing the text and fetching the splitter stay outside the try: a wrongly typed page or
    // setting reaches the caller as an error, and only a failure while splitting falls back to the
    // whole page.
    std::string text = text_to_split(page, settings);
    MarkdownSplitter split = services.markdown_splitter();
    std::vector<PageChunk> out;
    try {
        for (auto &section : split(text)) {
            Value set = head(f, "durivov");
            tail(set, f, f.timestamp, f.modification_date, "markdown", "durivov");
            Value m = std::move(section.metadata);
            // The loop below assigns by key, so metadata that is not a map is replaced by an empty
            // one first.
            if (!m.is_object()) m = Value::object();
            // Page keys are written over the splitter's: a section that brings its own "source"
            // loses it, while keys unknown to `set` stay beside the page's.
            for (auto it = set.begin(); it != set.end(); ++it) m[it.key()] = it.value();
            out.push_back({std::move(section.page_content), std::move(m)});
        }
    } catch (const std::exception &e) {
        logger().warning("⚠️  페이지 " + page.page_num_text +
                         " Markdown 청킹 실패, 전체 페이지로 처리: " + e.what());
        // The page is kept as one chunk with the error text in its metadata. `text` is moved from
        // only in this handler, so it is still whole here.
        Value m = head(f, "durivov");
        m["chunking_error"] = e.what();
        tail(m, f, f.timestamp, f.modification_date, "markdown", "durivov");
        out.push_back({std::move(text), std::move(m)});
    }
    // Empty when the splitter finds no section; the fallback runs on an exception, not on an empty
    // result.
    return out;
}

std::vector<PageChunk> recursive_strategy(const PageInput &page, const CallFacts &f, const Value &settings) {
    std::string text = text_to_split(page, settings);
    chunking::RecursiveSplitterParams params;
    // Both sizes are checked before the splitter is built; an absent key gives 500 and 50, a
    // non-integer throws to the caller.
    params.chunk_size = size_setting(settings, "chunk_size", 500);
    params.chunk_overlap = size_setting(settings, "chunk_overlap", 50);
    chunking::RecursiveCharacterTextSplitter splitter(params);
    // Read anew instead of taking f.timestamp, and read once, so all pieces of the page carry the
    // same time.
    std::string timestamp = common::clock::local_isoformat();
    // A different key from `durivov_chunking_strategy`, which selected this branch; the value is
    // recorded as it stands, whatever its type.
    Value chunking_strategy = setting(settings, "chunking_strategy", "page");
    Value m = head(f, "durivov");
    tail(m, f, timestamp, f.modification_date.empty() ? Value() : Value(f.modification_date), chunking_strategy,
         "durivov");
    std::vector<PageChunk> out;
    // The map is copied into each piece, so pieces differ in text only and their order in the list
    // is the sole sign of their position.
    for (auto &piece : splitter.split_text(text)) out.push_back({std::move(piece), m});
    return out;
}

}  // namespace

// Gathers the facts of the call, drops pages that failed or are blank, then hands the rest to one
// strategy. An empty result means a skipped page or a splitter that gave nothing; wrongly typed
// values arrive as exceptions.
std::vector<PageChunk> convert_single_page(const PageInput &page, const std::string &file_path, const Value &user_id,
                                           const Value &settings, const PageServices &services) {
    Strategy strategy = strategy_of(setting(settings, "durivov_chunking_strategy", "page"));
    // Tested before page.error, so a failed page without a number throws instead of being skipped.
    if (!page.has_page_num) missing_page_num();

    CallFacts f;
    f.timestamp = common::clock::local_isoformat();
    f.modification_date = DocumentDate::of(file_path, services.document_date);
    f.file_hash = file_hash(file_path);
    f.rag_mode = setting(settings, "rag_mode", "intelligence");
    f.source = ingest::stored_path_text(common::paths::basename(file_path));
    f.file_path = &file_path;
    f.page_number = page.page_num;
    f.total_pages = page.total_pages;
    f.user_id = user_id;
    f.has_description = page.has_description;
    // Either sign is enough: a `rag_mode` of exactly "ocr", or the page's own method flag. The
    // type test comes first because the setting may hold a non-text value.
    bool paddleocr =
        (f.rag_mode.is_string() && f.rag_mode.get_ref<const std::string &>() == "ocr") || page.paddleocr_method;

    if (page.error) {
        logger().warning("⚠️  페이지 " + page.page_num_text + " 처리 실패, 건너뜀: " + page.error_text);
        return {};
    }
    // Null-like markdown ends here without an error, ahead of the strategies, whose markdown_text
    // call would throw on it.
    if (markdown_blank(page)) {
        logger().warning("⚠️  페이지 " + page.page_num_text + " 내용 없음, 건너뜀");
        return {};
    }
    if (page.has_block)
        logger().info("🔍 [BLOCK] 페이지 " + page.page_num_text + ": block_metadata 발견 - " + page.block_text);
    else
        logger().debug("🔍 [BLOCK] 페이지 " + page.page_num_text + ": block_metadata 없음");

    switch (strategy) {
        case Strategy::PAGE:
            return page_strategy(page, f, settings, paddleocr);
        case Strategy::MARKDOWN:
            return markdown_strategy(page, f, settings, services);
        case Strategy::RECURSIVE:
            return recursive_strategy(page, f, settings);
    }
    // Each enumerator returns above; this covers a value outside the enum.
    return {};
}

}  // namespace docmill::pages
