// structured-block chunking, and the in-order removal it relies on.
#include <algorithm>
#include <unordered_map>

#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/code_points.hpp"
#include "plugins/rag/docmill/chunking/default_path.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::chunking {

namespace text = common::text;

namespace {

std::vector<size_t> find_all(std::string_view haystack, std::string_view needle) {
    std::vector<size_t> out;
    for (size_t p = haystack.find(needle); p != std::string_view::npos; p = haystack.find(needle, p + 1))
        out.push_back(p);
    return out;
}

std::string literal_loop(std::string_view source, const std::vector<std::pair<size_t, size_t>> &spans) {
    std::vector<std::string> needles;
    for (const auto &[s, len] : spans) needles.emplace_back(source.substr(s, len));
    std::string current(source);
    for (const auto &n : needles) current = text::replace_all(current, n, "");
    return current;
}

// Whether removing needle after needle (str.replace in a loop) must give the
// text minus the needles' own spans. Two conditions make it so:
//  1. no needle text is a proper prefix of another (else removing the shorter
//     would cut into the longer one's span);
//  2. no needle occurs at a place where a needle could begin (its lead) other than
//     the span starts (else it would remove more than the spans).
// A removal cannot create a new occurrence across the seam it leaves: in every
// use the text after a span begins with white space, a marker or the end, which
// cannot continue a needle's lead (tests compare with the literal loop).
bool spans_are_exact(std::string_view source, const std::vector<std::pair<size_t, size_t>> &spans,
                     std::string_view lead) {
    std::vector<std::string_view> distinct;
    for (const auto &[s, len] : spans) distinct.push_back(source.substr(s, len));
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (size_t k = 0; k + 1 < distinct.size(); ++k)
        if (text::starts_with(distinct[k + 1], distinct[k])) return false;

    size_t key_len = distinct.front().size();
    for (auto d : distinct) key_len = std::min(key_len, d.size());
    std::unordered_multimap<std::string_view, std::string_view> by_key;
    for (auto d : distinct) by_key.emplace(d.substr(0, key_len), d);

    std::vector<size_t> starts;
    for (const auto &[s, len] : spans) starts.push_back(s);
    size_t next_start = 0;
    for (size_t p : find_all(source, lead)) {
        while (next_start < starts.size() && starts[next_start] < p) ++next_start;
        if (next_start < starts.size() && starts[next_start] == p) continue;
        auto range = by_key.equal_range(source.substr(p, key_len));
        for (auto it = range.first; it != range.second; ++it)
            if (text::starts_with(source.substr(p), it->second)) return false;
    }
    return true;
}

}  // namespace

std::string remove_in_order(std::string_view source, const std::vector<std::pair<size_t, size_t>> &spans,
                            std::string_view lead) {
    if (spans.empty()) return std::string(source);
    bool ordered = true;
    for (size_t k = 0; k < spans.size(); ++k) {
        if (spans[k].second == 0 || source.substr(spans[k].first, lead.size()) != lead) ordered = false;
        if (k && spans[k].first < spans[k - 1].first + spans[k - 1].second) ordered = false;
    }
    if (!ordered || !spans_are_exact(source, spans, lead)) return literal_loop(source, spans);
    std::string out;
    out.reserve(source.size());
    size_t pos = 0;
    for (const auto &[s, len] : spans) {
        out.append(source.substr(pos, s - pos));
        pos = s + len;
    }
    out.append(source.substr(pos));
    return out;
}

namespace {

// The block and entry patterns end a lazy run at a look-ahead, which a backtracking
// engine tries once per character: on a block of ten million characters PCRE2's
// match limit ends the scan. Both are scanned here in one pass instead, with the
// bounded parts (the markers, "설비" and its digits) still found by expressions so
// that white space and digits mean exactly what they mean there.

// Where "$" without MULTILINE first matches at or after `from`: before a final
// line feed, else at the end.
size_t first_end_of_text(std::string_view text, size_t from) {
    if (!text.empty() && text.back() == '\n' && text.size() - 1 >= from) return text.size() - 1;
    return text.size();
}

struct Marker {
    size_t start, end;
    bool table;
};

// Every table and metadata marker, left to right. Markers cannot overlap: each
// holds a single "[", at its start.
std::vector<Marker> find_markers(std::string_view text) {
    static const common::regex::Regex marker(R"(\[표\s+\d+\]|\[메타데이터\])");
    std::vector<Marker> out;
    marker.for_each(common::regex::Subject::trusted(text), [&](const common::regex::Match &m) {
        out.push_back({m.start(), m.end(), text::starts_with(m.view(), "[표")});
        return true;
    });
    return out;
}

// The spans (start, length) of "<marker>.*?(?=<any marker>|$)" (DOTALL) for the
// markers of one kind: each block runs to the next marker of either kind, the
// last one to where "$" first matches.
std::vector<std::pair<size_t, size_t>> block_spans(std::string_view text, const std::vector<Marker> &markers,
                                                   bool table) {
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t k = 0; k < markers.size(); ++k) {
        if (markers[k].table != table) continue;
        size_t end = k + 1 < markers.size() ? markers[k + 1].start : first_end_of_text(text, markers[k].end);
        out.emplace_back(markers[k].start, end - markers[k].start);
    }
    return out;
}

// The spans of "(설비\d+\n[^설]*?)(?=설비\d+|$)" (DOTALL) as finditer gives them.
// An entry starts at a mention "설비\d+" followed by a line feed; its body runs to
// the first "설" after the header, which must begin the next mention, or, when no
// "설" follows, to where "$" first matches. Each search for "설" covers text that
// no other search covers, so the scan is linear.
std::vector<std::pair<size_t, size_t>> equipment_spans(std::string_view text) {
    static const common::regex::Regex mention(R"(설비\d+)");
    static constexpr std::string_view SEOL = "설";
    // Mentions cannot overlap (one "설" each, at the start), so finditer finds every
    // place where one begins.
    std::vector<std::pair<size_t, size_t>> mentions;
    mention.for_each(common::regex::Subject::trusted(text), [&](const common::regex::Match &m) {
        mentions.emplace_back(m.start(), m.end());
        return true;
    });
    std::vector<std::pair<size_t, size_t>> out;
    for (size_t k = 0; k < mentions.size(); ++k) {
        const auto [start, digits_end] = mentions[k];
        if (digits_end >= text.size() || text[digits_end] != '\n') continue;  // no header
        const size_t body = digits_end + 1;
        const size_t seol = text.find(SEOL, body);
        if (seol == std::string_view::npos) {
            out.emplace_back(start, first_end_of_text(text, body) - start);
            break;  // no mention follows
        }
        // The next mention begins at or after that "설"; the entry ends there only
        // when it begins exactly there.
        if (k + 1 < mentions.size() && mentions[k + 1].first == seol) out.emplace_back(start, seol - start);
    }
    return out;
}

}  // namespace

std::vector<std::string> structured_block_chunks(const common::regex::Subject &checked,
                                                 const TextSplitter &text_splitter, ChunkSizes sizes,
                                                 const SplitterFactory &factory) {
    // Every later text is this checked one with whole matches taken out.
    const std::string_view source = checked.text();
    std::vector<std::string> chunks;
    // The text still to split: `source` until something is taken out of it.
    std::string owned;
    std::string_view current = source;
    auto take_out = [&](const std::vector<std::pair<size_t, size_t>> &spans, std::string_view lead) {
        if (spans.empty()) return;
        owned = remove_in_order(current, spans, lead);
        current = owned;
    };

    // Table blocks, then metadata blocks: each pass scans the text as it was when
    // the pass began; every stripped block is a chunk and leaves the text.
    std::vector<Marker> markers = find_markers(current);
    for (bool table : {true, false}) {
        std::vector<std::pair<size_t, size_t>> spans;
        for (const auto &[start, len] : block_spans(current, markers, table)) {
            std::string_view block = current.substr(start, len);
            std::string_view section = text::strip(block);
            if (section.empty()) continue;
            chunks.emplace_back(section);
            spans.emplace_back(start + static_cast<size_t>(section.data() - block.data()), section.size());
        }
        if (spans.empty()) continue;
        take_out(spans, table ? "[표" : "[메타데이터]");
        if (table) markers = find_markers(current);
    }

    // Equipment entries, only when there are at least two.
    std::vector<std::pair<size_t, size_t>> entries = equipment_spans(current);
    if (entries.size() > 1) {
        logger().info("구조화된 설비 정보 감지: " + std::to_string(entries.size()) + "개 항목");
        for (const auto &[s, len] : entries) {
            std::string_view block = text::strip(current.substr(s, len));
            if (block.empty()) continue;
            if (static_cast<int64_t>(cp_count(block)) <= sizes.chunk_size) {
                chunks.emplace_back(block);
            } else {
                for (auto &piece : text_splitter.split_text(block)) chunks.push_back(std::move(piece));
            }
        }
        take_out(entries, "설비");
    }

    // The remaining text, with the standard splitter as the fall-back.
    if (!text::strip(current).empty()) {
        std::vector<std::string> pieces;
        try {
            pieces = text_splitter.split_text(current);
        } catch (const std::exception &e) {
            logger().info(std::string("언어 기반 분할 실패: ") + e.what() + ", 기본 분할 방식으로 전환");
            pieces = factory.standard(sizes.chunk_size, sizes.chunk_overlap)->split_text(current);
        }
        for (auto &piece : pieces) chunks.push_back(std::move(piece));
    }
    return chunks;
}

}  // namespace docmill::chunking
