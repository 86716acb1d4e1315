// _format_prompt's filling: each context entry, in the context's order, has
// every "{key}" of the working text replaced by its value's text. The texts
// come from the caller (turning a host value into text is the adapter's); a
// value that could not be turned into text blanks its placeholders after a
// warning, and the other entries are still filled.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plancraft::content {

struct PromptValue {
    std::string key;                  // str(key)
    std::optional<std::string> text;  // the value's text; nullopt when it failed
    std::string failure;              // the failure's message when it failed
};

// The warning line of an entry whose value failed.
std::string prompt_value_warning(const PromptValue &entry);

// The filled text: plain substring replacement, left to right, inserted text
// never searched again for the same key but seen by later keys.
std::string fill_placeholders(const std::string &tmpl, const std::vector<PromptValue> &entries);

}  // namespace plancraft::content
