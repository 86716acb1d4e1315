// Text and metadata clean-up of extracted content: the broken-text check with
// markdown table cells kept (_clean_text_string), the text clean-up that
// clean_text_content runs on each text it finds, and the typed defaults that
// clean_metadata_for_postgresql puts in place of None. The Python-facing
// sorting of arguments into forms lives in module/bind_cleanup.cpp; what is
// decided about the text is decided here. Log lines go to the module logger.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace docmill::cleanup {

// The broken-text check of one non-empty text: "NaN" words removed, the share
// of garbled runs (Gurmukhi, C0 controls, Samaritan letters) measured and
// reported above one half, the text rejected (nullopt) above four fifths;
// otherwise blank-line runs collapsed outside table cells, "Unnamed: n" cells
// blanked inside them, and the ends trimmed. The result may be empty.
// common::ValueError when `text` is not valid UTF-8.
std::optional<std::string> clean_text_string(std::string_view text);

// One plain text as clean_text_content treats it: a text of more than 10
// characters holding a Hangul syllable only has its blank-line runs collapsed
// and its ends trimmed (when that leaves more than 10 characters); every other
// text goes through the broken-text check. nullopt when nothing usable is left.
std::optional<std::string> clean_text(std::string_view text);

// The texts of a chunk set (non-empty texts only), each through the broken-text
// check; the non-empty results in order.
std::vector<std::string> clean_chunks(const std::vector<std::string> &texts);

// One item of a list handed to clean_text_content, as the binding read it.
struct ListItem {
    enum class Kind {
        NONE,     // gives no part (a false value, a map whose page_content is false)
        CONTENT,  // a map's true page_content entry: used as it is, untrimmed
        TEXT,     // str() of any other true value (a str itself included): trimmed, kept when not empty
        FAILED,   // str() of the item failed: `text` holds the failure's message
    };
    Kind kind = Kind::NONE;
    std::string text;
};

// The parts joined by one blank line and checked as one text; nullopt (with an
// error line when there were no parts) when nothing usable is left. A failed
// item is logged and passed over.
std::optional<std::string> clean_list_parts(const std::vector<ListItem> &items);

// What clean_metadata_for_postgresql stores for a None value under `key`.
common::Value postgres_none_default(std::string_view key);

}  // namespace docmill::cleanup
