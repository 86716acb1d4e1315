// What the documents library's operations share: which user ids select a
// folder of their own, which names count as documents, and the owner a file
// of the library belongs to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace docmill::library {

// The user rule: a user id given, not blank, and whose lower-cased (untrimmed)
// form is not "all" selects the user's folder; otherwise the operation works
// on the documents root.
bool selects_user_folder(const std::optional<std::string> &user_id);

// A user's folder name must be one path component of plain text: "bob/../alice",
// "alice/sub", "..", "/abs", names holding NUL or a backslash, control
// characters or line breaks ("a\nb"), bytes that are not UTF-8, or more bytes
// than a file name may hold (NAME_MAX) never name a folder of the library.
bool usable_user_folder_name(const std::string &user_id);

// The lower-cased name ends with one of SUPPORTED_EXTENSIONS.
bool is_supported_name(std::string_view name);

// The owner of `file` (absolute, normal) under the documents root `root`
// (absolute, normal): the name of its first folder below the root, "all" for a
// file lying directly in the root or outside it.
std::string owner_below_root(const std::string &file, const std::string &root);

}  // namespace docmill::library
