#include "plugins/rag/docmill/library/library_rules.hpp"

#include "common/file_tree.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/extract/extract_text.hpp"

namespace docmill::library {

bool selects_user_folder(const std::optional<std::string> &user_id) {
    if (!user_id || user_id->empty()) return false;
    if (common::text::strip(*user_id).empty()) return false;
    return common::text::lower(*user_id) != "all";
}

bool usable_user_folder_name(const std::string &user_id) { return common::paths::is_single_component(user_id); }

bool is_supported_name(std::string_view name) {
    return common::file_tree::has_supported_ending(name, extract::supported_extensions());
}

std::string owner_below_root(const std::string &file, const std::string &root) {
    if (!common::file_tree::strictly_below(file, root)) return "all";
    std::string_view rest(file);
    rest.remove_prefix(root == "/" ? 1 : root.size() + 1);
    const size_t slash = rest.find('/');
    return slash == std::string_view::npos ? "all" : std::string(rest.substr(0, slash));
}

}  // namespace docmill::library
