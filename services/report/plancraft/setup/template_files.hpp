// Section-template files: which file a requested set names, and the set as
// the loader hands it on (the descriptive top-level entries left out).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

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

}  // namespace plancraft::setup
