// The per-task system messages read from the config folder beside the report
// module, with the user's writing rules from the executive summary appended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plancraft::setup {

// The rules behind the first "# prompt:" up to the next line that starts
// with "#", trimmed; empty when there are none.
std::string extract_user_global_prompt(std::string_view summary);

// Whether the user's configuration file asks for the "ollama" variants: the
// first `export USE_LLM="..."` anywhere in it. Any failure reads as no.
bool ollama_variant_wanted(const std::string &config_file);

// What the executive summary attribute holds at the time of the call.
struct SummaryState {
    bool present = false;             // set and not empty
    std::optional<std::string> text;  // its text, when it is text
    std::string kind;                 // its kind's name, when it is not
};

// The message for `message_type`; errors go to `log_error` and give "".
std::string load_system_message(const std::string &config_dir, const std::string &config_file,
                                const std::string &message_type, const SummaryState &summary,
                                const std::function<void(const std::string &)> &log_error);

}  // namespace plancraft::setup
