/*
 * Cuts Markdown into sections at its headings in one pass over the lines. Text lines gather in a
 * SectionText; a heading line first flushes that text with the headings open so far and only then
 * updates them. An open code fence suspends heading and paragraph handling until it closes. The
 * order of the levels carries the nesting, while a separate index order serves the matching.
 */
#include "plugins/rag/docmill/chunking/markdown_header_splitter.hpp"

#include <algorithm>
#include <optional>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace docmill::chunking {

namespace text = common::text;

// An empty marker would fit every blank line in split_text and turn it into a heading, so it is
// refused here.
MarkdownHeaderTextSplitter::MarkdownHeaderTextSplitter(std::vector<HeaderLevel> levels) : levels_(std::move(levels)) {
    for (const auto &level : levels_)
        if (level.marker.empty()) throw common::ValueError("a heading marker must not be empty");
}

const std::vector<HeaderLevel> &page_header_levels() {
    static const std::vector<HeaderLevel> levels = {{"#", "Header 1"}, {"##", "Header 2"}, {"###", "Header 3"}};
    return levels;
}

namespace {

// The fence a trimmed line opens or closes, if it is one.
std::optional<std::string_view> fence_of(std::string_view trimmed) {
    if (text::starts_with(trimmed, "```")) return std::string_view("```");
    if (text::starts_with(trimmed, "~~~")) return std::string_view("~~~");
    return std::nullopt;
}

// Paragraphs being gathered for the current section.
struct SectionText {
    std::vector<std::string> paragraphs;
    std::string open;  // the paragraph being gathered
    bool open_has_text = false;

    void add_line(std::string_view line) {
        if (open_has_text) open += '\n';
        open += line;
        open_has_text = true;
    }
    void end_paragraph() {
        if (open_has_text) paragraphs.push_back(std::move(open));
        // A moved-from string has an unspecified value, so it must be cleared before reuse.
        open.clear();
        open_has_text = false;
    }
    bool empty() const { return paragraphs.empty() && !open_has_text; }
    std::string take() {
        end_paragraph();
        std::string out = text::join(paragraphs, "\n\n");
        paragraphs.clear();
        return out;
    }
};

}  // namespace

std::vector<MarkdownSection> MarkdownHeaderTextSplitter::split_text(std::string_view input) const {
    // Longest marker first, so "##" is not read as "#" followed by "#".
    std::vector<size_t> by_length(levels_.size());
    for (size_t i = 0; i < by_length.size(); ++i) by_length[i] = i;
    // Only indices are sorted; levels_ keeps its shallowest-first order, which the reset of deeper
    // headings below depends on.
    std::stable_sort(by_length.begin(), by_length.end(),
                     [&](size_t a, size_t b) { return levels_[a].marker.size() > levels_[b].marker.size(); });

    std::vector<MarkdownSection> out;
    std::vector<std::optional<std::string>> open_headings(levels_.size());
    SectionText section;
    std::optional<std::string_view> fence;

    auto heading_metadata = [&] {
        common::Value meta = common::Value::object();
        for (size_t i = 0; i < levels_.size(); ++i)
            if (open_headings[i]) meta[levels_[i].name] = *open_headings[i];
        return meta;
    };
    auto flush = [&] {
        if (section.empty()) return;
        out.push_back({section.take(), heading_metadata()});
    };

    size_t pos = 0;
    // The bound includes input.size(), so the rest after a final line break, or an empty input, is
    // handled as one blank line; size() + 1 ends the loop.
    while (pos <= input.size()) {
        size_t nl = input.find('\n', pos);
        std::string_view line = input.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? input.size() + 1 : nl + 1;
        std::string_view trimmed = text::strip(line);

        if (fence) {
            // Blank lines in a fence go through add_line too, so the code block is not broken into
            // paragraphs.
            section.add_line(text::rstrip(line));
            if (text::starts_with(trimmed, *fence)) fence.reset();
            continue;
        }
        if (auto opened = fence_of(trimmed)) {
            section.add_line(text::rstrip(line));
            fence = opened;
            continue;
        }

        bool heading = false;
        for (size_t i : by_length) {
            const std::string &marker = levels_[i].marker;
            if (!text::starts_with(trimmed, marker)) continue;
            // With the page levels, "#### x" starts with "###", but the next character is '#', not
            // a space; the shorter markers fail the same way and the line stays body text.
            if (trimmed.size() != marker.size() && trimmed[marker.size()] != ' ') continue;
            flush();
            // After "# A" and "## B", a new "# C" clears both, so the next section carries C
            // alone.
            for (size_t j = i; j < levels_.size(); ++j) open_headings[j].reset();
            open_headings[i] = std::string(text::strip(trimmed.substr(marker.size())));
            heading = true;
            break;
        }
        if (heading) continue;
        if (trimmed.empty())
            section.end_paragraph();
        else
            section.add_line(trimmed);
    }
    flush();
    return out;
}

}  // namespace docmill::chunking
