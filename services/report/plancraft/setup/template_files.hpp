// Section-template files: which file a requested set names, the set as the
// loader hands it on (the descriptive top-level entries left out), and the
// loader itself (load_prompt_templates).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "services/report/plancraft/base/log_level.hpp"

namespace plancraft::setup {

inline constexpr const char *DEFAULT_TEMPLATE_SET = "simple";
inline constexpr const char *TEMPLATE_FILE_SUFFIX = "_templates.json";

struct TemplateFileChoice {
    std::string requested;  // the set's name ("simple" when none was given)
    std::string file_name;  // requested + "_templates.json"
    bool named;             // a non-empty name was given
    // The name is no plain file-name stem ("/", "\\", ":" or NUL in it): the
    // set counts as missing without looking at the file system.
    bool unsafe;
};

TemplateFileChoice choose_template_file(const std::optional<std::string> &template_name);

// The file's value as the loader returns it: an object without its top-level
// "name", "description" and "category" (order kept); any other value as it is.
common::Value without_descriptive_entries(common::Value value);

// load_prompt_templates over the templates folder: the named set's file, the
// default set's when the named one is missing (a missing default is
// ValueError), read and left without its descriptive entries; each step's
// debug line through `log`. Read errors leave as common's error kinds.
common::Value load_prompt_templates(const std::string &folder, const std::optional<std::string> &template_name,
                                    const LogSink &log);

}  // namespace plancraft::setup
