// Matching file names against patterns in which only "*" is special (any run
// of characters within one name, the empty run included); every other
// character, "?" and "[" among them, stands for itself.
#pragma once

#include <string_view>

namespace plancraft::cache {

// Linear in the lengths (greedy star with one backtrack point), compared by bytes.
bool star_match(std::string_view pattern, std::string_view name);

}  // namespace plancraft::cache
