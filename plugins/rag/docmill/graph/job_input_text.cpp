/*
 * Flattens a document result into one string, with a blank line between pieces. Text passes
 * through unchanged, a map is gathered from its known entries in a fixed order, a list gives its
 * items in turn, and anything else takes its text form. Maps drop blank pieces, while lists can
 * keep empty ones.
 */
#include "plugins/rag/docmill/graph/job_input_text.hpp"

#include <vector>

#include "common/text.hpp"
#include "plugins/rag/docmill/graph/graph_text.hpp"

namespace docmill::graph {

namespace {

using common::member;

bool nonempty(const Value *v) { return v && common::truthy(*v); }

// One list of a result map: a map item gives its first non-empty of `primary`
// and `secondary`, any other non-empty item itself.
void collect_items(const Value *list, const char *primary, const char *secondary, std::vector<std::string> &pieces) {
    // An entry that is missing or is not a list, such as "chunks" holding plain text, adds
    // nothing.
    if (!list || !list->is_array()) return;
    for (const Value &item : *list) {
        if (item.is_object()) {
            const Value *first = member(item, primary);
            const Value *second = member(item, secondary);
            if (nonempty(first))
                pieces.push_back(text_form(*first));
            else if (nonempty(second))
                pieces.push_back(text_form(*second));
        } else if (common::truthy(item)) {
            pieces.push_back(text_form(item));
        }
    }
}

std::string join_pieces(const std::vector<std::string> &pieces) { return common::text::join(pieces, "\n\n"); }

}  // namespace

std::string normalize_rerirova_content(const Value &input) {
    if (!common::truthy(input)) return {};
    if (input.is_string()) return input.get_ref<const std::string &>();
    if (input.is_object()) {
        std::vector<std::string> pieces;
        collect_items(member(input, "chunks"), "text", "content", pieces);
        // Both entries are taken when both are filled, between the chunks and the page documents.
        for (const char *key : {"text", "markdown"})
            if (const Value *v = member(input, key); nonempty(v)) pieces.push_back(text_form(*v));
        collect_items(member(input, "page_documents"), "text", "page_content", pieces);
        std::vector<std::string> kept;
        // strip only decides whether a piece is blank; a kept piece retains its own surrounding
        // whitespace.
        for (auto &p : pieces)
            if (!common::text::strip(p).empty()) kept.push_back(std::move(p));
        return join_pieces(kept);
    }
    if (input.is_array()) {
        std::vector<std::string> pieces;
        for (const Value &item : input) {
            if (!common::truthy(item)) continue;
            if (item.is_object()) {
                const Value *t = member(item, "text");
                // The empty piece still gets its separators: "a", a map without text, then "b"
                // join to "a", four line breaks, "b".
                pieces.push_back(nonempty(t) ? text_form(*t) : std::string());
            } else {
                pieces.push_back(text_form(item));
            }
        }
        return join_pieces(pieces);
    }
    return text_form(input);
}

}  // namespace docmill::graph
