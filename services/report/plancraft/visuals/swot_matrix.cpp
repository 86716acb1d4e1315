/*
 * Builds the DOT text of a SWOT matrix by setting eight formatted cell texts between fixed pieces
 * of markup. Each list in the record goes through format_items, which escapes the items before
 * joining them. The four quadrants must be present, while missing strategies are filled in with
 * empty text; wrong shapes are thrown to the caller.
 */
#include "services/report/plancraft/visuals/swot_matrix.hpp"

#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/visuals/chart_check.hpp"
#include "services/report/plancraft/visuals/fixed_texts.hpp"

namespace plancraft::visuals {

namespace {

constexpr const char *ITEM_SEPARATOR = "<br align=\"left\"/><br align=\"left\"/>";

// "&" is the label's own escape character; "<" and ">" would open or close
// markup. "&" goes first so the other two's entities stay as written.
std::string escaped(std::string_view text) {
    std::string out = common::text::replace_all(text, "&", "&amp;");
    out = common::text::replace_all(out, "<", "&lt;");
    return common::text::replace_all(out, ">", "&gt;");
}

// The separator is added after escaping, so its tags stay markup while those in an item become
// text: "a" and "b<c" give "- a", the two breaks, then "- b&lt;c".
std::string format_texts(const std::vector<std::string> &items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ITEM_SEPARATOR;
        out += escaped("- " + std::string(common::text::strip(items[i])));
    }
    return out;
}

// Returns a reference into `record`, which must outlive it. A quadrant that is present but null
// does not throw here; format_items makes it an empty cell.
const common::Value &quadrant(const common::Value &record, const char *key) {
    if (!record.is_object()) throw common::TypeError("'" + value_kind(record) + "' object is not subscriptable");
    auto it = record.find(key);
    if (it == record.end()) throw common::KeyError(std::string("'") + key + "'");
    return *it;
}

}  // namespace

std::string format_items(const common::Value &items) {
    std::vector<std::string> texts;
    if (items.is_array()) {
        for (const auto &item : items) {
            if (!item.is_string())
                throw common::TypeError("descriptor 'strip' for 'str' objects doesn't apply to a '" + value_kind(item) +
                                        "' object");
            texts.push_back(item.get<std::string>());
        }
    } else if (items.is_string()) {
        texts = common::text::split(items.get_ref<const std::string &>(), "\n");
    } else {
        return "";
    }
    return format_texts(texts);
}

std::string swot_matrix_dot(const common::Value &swot_data) {
    // The index is the cell's place in the output, not the order of reading: threats takes 5
    // because SO and WO come before it.
    std::string cells[8];
    cells[0] = format_items(quadrant(swot_data, "strengths"));
    cells[1] = format_items(quadrant(swot_data, "weaknesses"));
    cells[2] = format_items(quadrant(swot_data, "opportunities"));
    cells[5] = format_items(quadrant(swot_data, "threats"));
    const common::Value no_strategies = common::Value::object();
    const common::Value *strategies = common::member(swot_data, "strategies");
    if (!strategies) strategies = &no_strategies;
    if (!strategies->is_object())
        throw common::TypeError("'" + value_kind(*strategies) + "' object has no attribute 'get'");
    const common::Value empty_text = "";
    auto strategy = [&](const char *key) {
        const common::Value *v = common::member(*strategies, key);
        return format_items(v ? *v : empty_text);
    };
    cells[3] = strategy("SO");
    cells[4] = strategy("WO");
    cells[6] = strategy("ST");
    cells[7] = strategy("WT");
    std::string out = texts::SWOT_MATRIX_SEGMENTS[0];
    // Cell i stands between segments i and i + 1, so eight cells need nine segments.
    for (int i = 0; i < 8; ++i) {
        out += cells[i];
        out += texts::SWOT_MATRIX_SEGMENTS[i + 1];
    }
    return out;
}

}  // namespace plancraft::visuals
