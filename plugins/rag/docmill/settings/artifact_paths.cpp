/*
 * Works out the folder of a user's graph artifacts from explicit arguments, then environment
 * variables, then defaults. get_rerirova_output_root settles and checks the user id, then appends
 * it and the fixed subfolders to the result of get_rerirova_storage_base.
 */
#include "plugins/rag/docmill/settings/artifact_paths.hpp"

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace docmill {

namespace paths = common::paths;

// An empty variable counts as unset, so the caller moves on to its default.
static std::optional<std::string> env_nonempty(const char *name) {
    auto v = common::env::get(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
}

std::string get_rerirova_storage_base(const std::optional<std::string> &rag_docs_path) {
    std::string chosen;
    if (rag_docs_path)
        chosen = *rag_docs_path;
    else if (auto v = env_nonempty("RAG_DOCS_PATH"))
        chosen = *v;
    else
        chosen = paths::join({paths::home_dir(), ".morvo", "rag_docs"});
    // pathlib: the first part "~" or "~user" is expanded; the rest stays lexical.
    return paths::lexical_normal(paths::expanduser(paths::lexical_normal(chosen)));
}

// A documents path of /data and the user id " kim " give /data/kim/.extracts/rerirova.
std::string get_rerirova_output_root(const std::optional<std::string> &rag_docs_path,
                                     const std::optional<std::string> &user_id_arg,
                                     const std::optional<std::string> &settings_user_id) {
    std::string chosen;
    if (user_id_arg)
        chosen = *user_id_arg;
    else if (settings_user_id)
        chosen = *settings_user_id;
    else if (auto v = env_nonempty("RAG_USER_ID"))
        chosen = *v;
    else
        chosen = "shared";
    std::string user(common::text::strip(chosen));
    // A blank id from the chosen source becomes "shared"; the lower-ranked sources are not
    // consulted again.
    if (user.empty()) user = "shared";
    if (user.find('\0') != std::string::npos) throw common::ValueError("user id must not contain a NUL character");
    // Must come before the join: an absolute id or one with ".." could otherwise resolve to a
    // folder outside the storage base.
    if (!paths::is_safe_relative(user))
        throw common::ValueError("Invalid user id for graph artifacts: " + common::text::repr(user));
    std::string base = get_rerirova_storage_base(rag_docs_path);
    return paths::lexical_normal(paths::join({base, user, ".extracts", "rerirova"}));
}

}  // namespace docmill
