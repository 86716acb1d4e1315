// process_image: the description record of one document image. The filter
// decides first; then, unless text-only processing is on, the host's
// image-description function is asked with the provider and model of the
// current settings. The host's answer stays with the port: its values go into
// the record unchanged, so the logic returns a plan the binding fills from it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "plugins/rag/docmill/processor/images/image_filter.hpp"

namespace docmill::images {

// The `process_text_only` value the caller passed, read by the settings
// builder's rule: text counts only as "true" or "yes", booleans and numbers by
// their truth; an absent key means text-only.
struct TextOnlySwitch {
    std::string shown = "True";  // str() of the value as given, for the entry line
    bool on = true;
};

// The host's answer as the logic sees it (text forms made while the GIL was held).
struct HostAnswer {
    bool is_map = false;
    bool empty = true;
    bool has_description = false;
    std::string type;              // type(answer).__name__
    std::string text;              // str(answer)
    std::string description_text;  // str(answer["description"]) when present
};

// What process_image needs from outside; every method may throw (a host error
// crosses as its carrier).
class DescriptionHost {
  public:
    virtual ~DescriptionHost() = default;
    // get_rag_settings(), built anew.
    virtual common::Value current_settings() = 0;
    // A process environment variable; nullopt when unset.
    virtual std::optional<std::string> environment(const std::string &name) = 0;
    // generate_image_description(path, provider=..., model=..., use_ocr=False).
    virtual HostAnswer describe(const std::string &path, const std::string &provider, const std::string &model) = 0;
};

// The record apart from the host's values, in the record's terms.
struct DescriptionPlan {
    bool answered = false;  // the host's answer is `description_result` (else an empty map)
    bool taken = false;     // a description was taken: `provider` and `model` follow `metadata`
    std::string file_path, dimensions, timestamp;
    std::optional<std::string> format;  // none when the image was converted to RGB
};

// The provider (trimmed, lower-cased; "ollama" when unset) and model chosen
// from the current settings and the environment.
std::pair<std::string, std::string> choose_provider_model(
    const common::Value &settings, const std::function<std::optional<std::string>(const std::string &)> &environment);

// The whole operation; nullopt for a rejected image or a failure outside the
// description step (each logged). An interrupt from the host propagates.
std::optional<DescriptionPlan> process_image(const std::string &path, const TextOnlySwitch &text_only,
                                             DescriptionHost &host, const FilterLimits &limits = {});

}  // namespace docmill::images
