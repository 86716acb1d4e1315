/*
 * Reads an on/off switch out of free text, with on as the answer when the text is empty or holds
 * no directive.
 */
#include "services/report/plancraft/setup/pagebreak.hpp"

#include "common/regex.hpp"
#include "common/text.hpp"

namespace plancraft::setup {

bool extract_pagebreak_setting(std::string_view summary) {
    if (summary.empty()) return true;
    // Linear: no nested repetition, and the words are fixed.
    static const common::regex::Regex directive(R"(^#\s*pagebreak:\s*(false|true))",
                                                common::regex::MULTILINE | common::regex::IGNORECASE);
    auto match = directive.search(summary);
    if (!match) return true;
    // The pattern ignores case, so the captured word may be "FALSE" and has to be lower-cased
    // first.
    return common::text::lower(match->view(1)) != "false";
}

}  // namespace plancraft::setup
