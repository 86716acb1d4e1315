// Steps the two page conversions share (internal to processor/pages).
#pragma once

#include <string>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/pages/page_records.hpp"

namespace docmill::pages::detail {

// settings.get(key, fallback): a present key gives its value, None included.
common::Value setting(const common::Value &settings, const char *key, common::Value fallback);
// The strategy a `durivov_chunking_strategy` value selects.
enum class Strategy { PAGE, MARKDOWN, RECURSIVE };
Strategy strategy_of(const common::Value &value);
// A chunk size or overlap setting; common::TypeError when it is not an integer.
int64_t size_setting(const common::Value &settings, const char *key, int64_t fallback);

// The failures a page's values carry until a conversion uses them.
[[noreturn]] void missing_page_num();
const std::string &markdown_text(const PageInput &page);  // TypeError when not text
int64_t image_count(const PageInput &page);               // TypeError when images has no length
// The description appended to the markdown; TypeError when it is not text.
std::string markdown_with_description(const PageInput &page);
// Empty or blank markdown (a false non-text value counts as empty).
bool markdown_blank(const PageInput &page);

std::string file_hash(const std::string &file_path);

}  // namespace docmill::pages::detail
