/*
 * Splits environment-file text into name and value pairs in one pass; a repeated name stays as a
 * separate pair, so the caller decides which one counts.
 */
#include "services/report/plancraft/context/env_file.hpp"

#include "common/text.hpp"

namespace plancraft::context {

std::vector<std::pair<std::string, std::string>> env_assignments(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string &raw : common::text::universal_lines(text)) {
        std::string_view line = common::text::strip(raw);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // "A = b=c" gives "A" and "b=c"; "=x" is kept with an empty name.
        out.emplace_back(std::string(common::text::strip(line.substr(0, eq))),
                         std::string(common::text::strip(line.substr(eq + 1))));
    }
    return out;
}

}  // namespace plancraft::context
