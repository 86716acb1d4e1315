/*
 * Gives parsed JSON values the lookup and text rules of Python, including its errors for values of
 * the wrong type. A key can be tested with json_contains and fetched with json_item; content_text
 * then turns a fetched value into one text, which paragraph_lines cuts into paragraphs. The
 * functions share no state, and json_type_name supplies the type word in their messages.
 */
#include "services/report/plancraft/cache/content_text.hpp"

#include <vector>

#include "common/errors.hpp"
#include "common/text.hpp"

namespace plancraft::cache {

using common::Value;

std::string json_type_name(const Value &value) { return common::py_type_name(value); }

bool json_contains(const Value &value, const std::string &key) {
    if (value.is_object()) return value.contains(key);
    if (value.is_string()) return common::text::contains(value.get_ref<const std::string &>(), key);
    if (value.is_array()) {
        // Elements that are not text are passed over, since a text key cannot equal them.
        for (const auto &item : value)
            if (item.is_string() && item.get_ref<const std::string &>() == key) return true;
        return false;
    }
    throw common::TypeError("argument of type '" + json_type_name(value) + "' is not iterable");
}

const Value &json_item(const Value &value, const std::string &key) {
    if (value.is_object()) {
        // The result refers into `value` itself, so it must not outlive that map or the member
        // found.
        auto it = value.find(key);
        if (it == value.end()) throw common::KeyError(common::text::repr(key));
        return *it;
    }
    if (value.is_array()) throw common::TypeError("list indices must be integers or slices, not str");
    if (value.is_string()) throw common::TypeError("string indices must be integers, not 'str'");
    throw common::TypeError("'" + json_type_name(value) + "' object is not subscriptable");
}

std::string content_text(const Value &content) {
    if (content.is_string()) return content.get<std::string>();
    if (content.is_array()) {
        std::vector<std::string> items;
        // For example, ["a", 3] becomes "a", a line feed and "3"; an empty list gives an empty
        // text.
        for (const auto &item : content)
            items.push_back(item.is_object() ? common::dumps_unicode(item) : common::py_str(item));
        return common::text::join(items, "\n");
    }
    if (content.is_object()) {
        common::DumpOptions options;
        options.ensure_ascii = false;
        options.indent = 2;
        return common::dumps(content, options);
    }
    throw common::TypeError("'" + json_type_name(content) + "' object has no attribute 'split'");
}

std::vector<std::string> paragraph_lines(const std::string &text) {
    std::vector<std::string> out;
    for (const auto &piece : common::text::split(text, "\n")) {
        // The stripped view is copied into `out` while `piece` is still alive.
        std::string_view line = common::text::strip(piece);
        if (!line.empty()) out.emplace_back(line);
    }
    return out;
}

}  // namespace plancraft::cache
