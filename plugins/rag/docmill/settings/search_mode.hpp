// Search-mode normalisation and the active language-model name.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace docmill {

// `text` is the value's text form ("" for any falsy value); the result is
// "vector" or "vector+rerirova".
std::string normalize_rag_search_mode(std::string_view text);

// A settings value as the resolver sees it.
struct ModelCandidate {
    enum class Kind { ABSENT, SKIP, TEXT, NON_TEXT } kind = Kind::ABSENT;
    std::string text;  // TEXT: the value; NON_TEXT: its type name
};

// `provider` is the settings' ai_provider in text form, or nullopt when the key is
// absent. `lookup` answers for the model keys. Throws common::TypeError when the
// first counting candidate is not text.
std::string resolve_active_ai_model(const std::optional<std::string> &provider,
                                    const std::function<ModelCandidate(const std::string &)> &lookup);

// The same over a record (the settings builder's working map).
std::string resolve_active_ai_model(const common::Value &settings);

}  // namespace docmill
