#include "services/report/plancraft/cache/artifact_names.hpp"

#include <algorithm>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/cache/name_match.hpp"

namespace plancraft::cache {

int64_t next_sequence(const std::vector<std::string> &names, const std::string &section_type) {
    int64_t highest = 0;
    for (const char *ext : {".json", ".png", ".csv"}) {
        std::string pattern = "*-*-*-*-" + section_type + "-*" + ext;
        for (const auto &name : names) {
            if (!star_match(pattern, name)) continue;
            std::string stem = common::paths::splitext(name).first;
            std::vector<std::string> parts = common::text::split(stem, "-");
            if (parts.size() < 6) continue;
            auto section = common::text::try_parse_int(parts.front());
            auto subsection = common::text::try_parse_int(parts[1]);
            auto number = common::text::try_parse_int(parts.back());
            if (!section || !subsection || !number) continue;
            highest = std::max(highest, (*section * 100 + *subsection) * 1000 + *number);
        }
    }
    // Python's % keeps the sign of the divisor.
    int64_t mod = highest % 1000;
    if (mod < 0) mod += 1000;
    return mod + 1;
}

}  // namespace plancraft::cache
