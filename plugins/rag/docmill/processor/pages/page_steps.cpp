/*
 * Reads loosely typed settings and hands out page values for the code that turns pages into
 * chunks. A page record can hold a wrongly typed value without harm; the error is thrown once a
 * function here is asked for that value, so a caller's order of calls decides which failure shows
 * first.
 */
#include "plugins/rag/docmill/processor/pages/page_steps.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace docmill::pages::detail {

common::Value setting(const common::Value &settings, const char *key, common::Value fallback) {
    if (settings.is_object()) {
        auto it = settings.find(key);
        if (it != settings.end()) return *it;
    }
    return fallback;
}

Strategy strategy_of(const common::Value &value) {
    if (value.is_string()) {
        const auto &s = value.get_ref<const std::string &>();
        // The match is exact: "Page", null or a number selects RECURSIVE instead of failing.
        if (s == "page") return Strategy::PAGE;
        if (s == "markdown") return Strategy::MARKDOWN;
    }
    return Strategy::RECURSIVE;
}

int64_t size_setting(const common::Value &settings, const char *key, int64_t fallback) {
    common::Value v = setting(settings, key, fallback);
    // A key present with null throws as well, since the fallback replaces only an absent key.
    if (!v.is_number_integer()) throw common::TypeError(std::string(key) + " must be an integer, not " + v.type_name());
    return v.get<int64_t>();
}

void missing_page_num() { throw common::KeyError("'page_num'"); }

const std::string &markdown_text(const PageInput &page) {
    if (!page.markdown_is_text) throw common::TypeError("markdown must be str, not " + page.markdown_kind);
    return page.markdown;
}

int64_t image_count(const PageInput &page) {
    if (!page.image_count) throw common::TypeError(page.images_failure);
    return *page.image_count;
}

std::string markdown_with_description(const PageInput &page) {
    const std::string &markdown = markdown_text(page);
    if (!page.description_is_text) throw common::TypeError("page_visual_description must be str");
    return with_description(markdown, page.description);
}

bool markdown_blank(const PageInput &page) {
    // A true non-text value is not blank; it goes on to markdown_text, which throws.
    if (!page.markdown_is_text) return !page.markdown_true;
    return common::text::strip(page.markdown).empty();
}

std::string file_hash(const std::string &file_path) {
    // Derived from the path alone: changed contents keep the hash, a moved file gets another.
    return common::uuid::uuid5_text(common::uuid::NAMESPACE_URL, file_path);
}

}  // namespace docmill::pages::detail
