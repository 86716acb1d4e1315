// Where the platform's graph job leaves a user's artifacts:
// <documents root>/<user>/.extracts/rerirova.
#pragma once

#include <optional>
#include <string>

namespace docmill {

// Inputs are already reduced to "first non-empty" form: nullopt for an absent or
// empty value, else the value's text form.
std::string get_rerirova_storage_base(const std::optional<std::string> &rag_docs_path);

// Throws common::ValueError for a user id that is absolute, has a ".." part or a NUL.
std::string get_rerirova_output_root(const std::optional<std::string> &rag_docs_path,
                                     const std::optional<std::string> &user_id_arg,
                                     const std::optional<std::string> &settings_user_id);

}  // namespace docmill
