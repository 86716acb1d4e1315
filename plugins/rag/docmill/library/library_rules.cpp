#include "plugins/rag/docmill/library/library_rules.hpp"

#include <climits>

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

namespace {

// Whether the text is UTF-8 without control characters (C0, DEL, C1) or the
// Unicode line and paragraph separators: a name that prints on one line.
bool plain_text(std::string_view s) {
    if (!common::text::is_valid_utf8(s)) return false;
    for (size_t pos = 0; pos < s.size();) {
        const char32_t cp = common::text::next_cp(s, pos);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return false;
    }
    return true;
}

}  // namespace

bool usable_user_folder_name(const std::string &user_id) {
    // Longer than a name may be, the id would fail at the folder's creation,
    // after the root was made, with the system's error instead of ours.
    return user_id.size() <= NAME_MAX && common::paths::is_single_component(user_id) && plain_text(user_id);
}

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
