/*
 * Compares a whole name with a star pattern, without recursion or allocation.
 */
#include "services/report/plancraft/cache/name_match.hpp"

namespace plancraft::cache {

bool star_match(std::string_view pattern, std::string_view name) {
    size_t p = 0, n = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // The last star takes one more byte and matching restarts behind it: with a*b and
            // axbb, it grows from empty to "x", then to "xb".
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace plancraft::cache
