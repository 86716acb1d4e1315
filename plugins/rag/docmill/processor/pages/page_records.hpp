// The page conversions: the pages that the OCR and vision page processors
// deliver (PageResult maps, read by the binding into PageInput) become chunk
// texts with the page variant of the chunk metadata, by the whole-page,
// markdown-heading or recursive strategy. Plain C++: metadata values are
// records (common::Value) that keep their kind; the binding turns each chunk
// into the module's Document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/datetime.hpp"
#include "common/json.hpp"
#include "plugins/rag/docmill/chunking/markdown_header_splitter.hpp"

namespace docmill::pages {

// One PageResult as the binding read it. Fields that a conversion may fail on
// when it uses them (and only then) carry the failure instead of a value.
struct PageInput {
    bool has_page_num = false;
    common::Value page_num;     // as given
    std::string page_num_text;  // its str(), for log lines

    bool markdown_is_text = true;  // absent counts as ""
    std::string markdown;
    std::string markdown_kind;   // type name when it is not text
    bool markdown_true = false;  // truthiness when it is not text

    bool error = false;      // truthiness of `error`
    std::string error_text;  // its str()

    bool has_description = false;  // truthiness of page_visual_description
    bool description_is_text = true;
    std::string description;

    std::optional<int64_t> image_count;  // len(images); nullopt: no length
    std::string images_failure;          // why not

    common::Value total_pages = 1;  // single-page conversion only
    bool paddleocr_method = false;  // extraction_method == "paddleocr"

    bool has_block = false;  // a true block_metadata
    bool block_is_map = true;
    std::string block_text;  // str() of block_metadata, for the log line
    std::string block_kind;
    common::Value block_id, block_order, block_label, block_type;
    common::Value bbox = common::Value::array();

    common::Value is_truncated = false;
    common::Value finish_reason = "unknown";
    common::Value input_tokens = 0;
};

// A splitter of the markdown strategy (made once per page); a test puts one in
// that fails. Throws what the splitting throws.
using MarkdownSplitter = std::function<std::vector<chunking::MarkdownSection>(const std::string &text)>;
using MarkdownSplitterFactory = std::function<MarkdownSplitter()>;
// The header splitter with "#", "##", "###".
MarkdownSplitterFactory default_markdown_splitter();

// What the conversions call outside themselves.
struct PageServices {
    std::function<std::string(const std::string &path)> document_date;  // get_original_modification_date
    MarkdownSplitterFactory markdown_splitter;
    static PageServices defaults();
};

struct PageChunk {
    std::string page_content;
    common::Value metadata;  // its own map
};

// _convert_single_page_to_documents. `settings` is a record map; `user_id` is
// text or null. Throws common::KeyError("'page_num'") for a page without its
// number, common::TypeError for values the strategy cannot use.
std::vector<PageChunk> convert_single_page(const PageInput &page, const std::string &file_path,
                                           const common::Value &user_id, const common::Value &settings,
                                           const PageServices &services = PageServices::defaults());

// _convert_durivov_to_documents. Every chunk's `timestamp` is null in its map:
// the run's one instant is `current_time`, which the caller puts there as a
// date-time value shared by all chunks.
struct WholeRunResult {
    std::vector<PageChunk> chunks;
    common::datetime::DateTime current_time;
};
WholeRunResult convert_whole_run(const std::vector<PageInput> &pages, const std::string &file_path,
                                 const common::Value &user_id, const common::Value &settings,
                                 const PageServices &services = PageServices::defaults());

// The pieces both conversions share.
namespace detail {
// min(1.0, max(0.3, length / divisor)), 0.5 for an empty text; length in code points.
double quality_score(const std::string &text, double divisor);
// A text contains both "|" and "---".
bool has_table(const std::string &markdown);
// The page text with the page description block appended.
std::string with_description(const std::string &markdown, const std::string &description);
}  // namespace detail

}  // namespace docmill::pages
