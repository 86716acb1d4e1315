// What both page conversions share: the services they call, the page
// description block, the table test and the quality score.
#include <algorithm>

#include "common/text.hpp"
#include "plugins/rag/docmill/dates/document_date.hpp"
#include "plugins/rag/docmill/processor/pages/page_records.hpp"

namespace docmill::pages {

MarkdownSplitterFactory default_markdown_splitter() {
    return [] {
        auto splitter = std::make_shared<chunking::MarkdownHeaderTextSplitter>(chunking::page_header_levels());
        return MarkdownSplitter([splitter](const std::string &text) { return splitter->split_text(text); });
    };
}

PageServices PageServices::defaults() {
    PageServices s;
    s.document_date = [](const std::string &path) { return dates::get_original_modification_date(path); };
    s.markdown_splitter = default_markdown_splitter();
    return s;
}

namespace detail {

double quality_score(const std::string &text, double divisor) {
    size_t length = common::text::cp_len(text);
    if (length == 0) return 0.5;
    return std::min(1.0, std::max(0.3, static_cast<double>(length) / divisor));
}

bool has_table(const std::string &markdown) {
    return markdown.find('|') != std::string::npos && markdown.find("---") != std::string::npos;
}

std::string with_description(const std::string &markdown, const std::string &description) {
    return markdown + "\n\n---\n\n# 페이지 전체 설명\n\n" + description + "\n";
}

}  // namespace detail

}  // namespace docmill::pages
