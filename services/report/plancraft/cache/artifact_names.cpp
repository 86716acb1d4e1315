/*
 * Builds, lists, matches and ranks the artifact names of a cache folder. The usual path is a
 * listing from list_folder, narrowed by matching, from which one name is chosen by the sequence
 * number in its text. The choosing functions take names and never touch the disk; only
 * list_folder, and next_sequence_in through it, read a folder. No state is kept between calls, so
 * a result is only as fresh as the listing it was given.
 */
#include "services/report/plancraft/cache/artifact_names.hpp"

#include <dirent.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "common/errors.hpp"
#include "common/folder_claim.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/cache/name_match.hpp"

namespace plancraft::cache {

namespace {

// Where a file name's sequence number ends: before the final ".json" of a
// content file, or at the first dot after the last hyphen of a metadata file.
enum class NumberEnd { final_extension, first_dot };

// Reads the number after the last hyphen: "1-2-a-b-content-12.json" gives 12 with final_extension,
// and "1-2-a-b-chart-3.meta.json" gives 3 with first_dot. The five characters cut are the length
// of ".json" and are not compared, so callers must pass names with that ending. Without a hyphen,
// rfind gives npos, npos + 1 wraps to 0, and the whole name is taken as the number.
int64_t sequence_of(std::string_view name, NumberEnd end) {
    if (end == NumberEnd::final_extension && name.size() >= 5) name.remove_suffix(5);
    std::string_view tail = name.substr(name.rfind('-') + 1);
    if (end == NumberEnd::first_dot) tail = tail.substr(0, tail.find('.'));
    return common::text::parse_int(tail);
}

// One pass that keeps the best name so far. A single name whose number can't be parsed ends the
// whole search with the parse error, so the list should be filtered first.
std::string latest(const std::vector<std::string> &files, NumberEnd end) {
    std::string best;
    int64_t best_number = 0;
    bool first = true;
    for (const auto &name : files) {
        int64_t number = sequence_of(name, end);
        // The first flag accepts the first name whatever its number, so "" comes back only for an
        // empty list. Using >= rather than > lets the later of two equal numbers win.
        if (first || number >= best_number) {
            best = name;
            best_number = number;
            first = false;
        }
    }
    return best;
}

}  // namespace

std::vector<std::string> list_folder(const std::string &folder) {
    std::vector<std::string> names;
    if (!common::paths::isdir(folder)) return names;
    int error = 0;
    std::optional<std::vector<common::paths::FolderEntry>> entries = common::paths::list_folder(folder, &error);
    // The folder passed isdir, so a failure here is a real read error and must not look like an
    // empty folder.
    if (!entries) throw common::OSError(common::errno_message(error, folder));
    names.reserve(entries->size());
    for (auto &entry : *entries) {
        // A writer's reservation of a name holds no file yet.
        const bool may_link = entry.type == DT_LNK || entry.type == DT_UNKNOWN;
        // The reservation check runs only for symbolic links and for entries whose type the file
        // system did not report; other types are kept without it.
        if (may_link && common::folder_claim::is_reservation(folder, entry.name)) continue;
        names.push_back(std::move(entry.name));
    }
    return names;
}

std::vector<std::string> matching(const std::vector<std::string> &names, const std::string &pattern) {
    std::vector<std::string> out;
    for (const auto &n : names)
        if (star_match(pattern, n)) out.push_back(n);
    return out;
}

std::string artifact_prefix(const std::string &section_order, const std::string &subsection_order,
                            const std::string &safe_section, const std::string &safe_subsection) {
    return section_order + "-" + subsection_order + "-" + safe_section + "-" + safe_subsection;
}

std::vector<std::string> sorted_names(std::vector<std::string> names) {
    // Sorted on the by-value copy, so the caller's list keeps its listing order, which the latest
    // choices use to break ties.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// The integer that the leading decimal digits of `text` spell; nullopt when
// `text` does not start with one (or it is too long to be a sequence number).
std::optional<int64_t> leading_number(std::string_view text) {
    size_t end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Eighteen digits always fit in int64_t, so the stoll below can't overflow; a longer run
    // counts as no number.
    if (end == 0 || end > 18) return std::nullopt;
    return std::stoll(std::string(text.substr(0, end)));
}

}  // namespace

// With the marker "1-2-a-b-diagram-", the image "1-2-a-b-diagram-3.png" has number 3 and pairs
// with the data marker followed by "3.json" or "03.json". The first such file in list order is
// returned.
std::optional<std::string> paired_data_file(const std::string &image, const std::string &image_marker,
                                            const std::vector<std::string> &data_files,
                                            const std::string &data_marker) {
    if (!common::text::starts_with(image, image_marker)) return std::nullopt;
    auto number = leading_number(std::string_view(image).substr(image_marker.size()));
    if (!number) return std::nullopt;
    for (const auto &name : data_files) {
        // The length test keeps the marker and ".json" from overlapping, so removing both below
        // stays within the name.
        if (name.size() < data_marker.size() + 5 || !common::text::starts_with(name, data_marker) ||
            !common::text::ends_with(name, ".json"))
            continue;
        std::string_view middle = std::string_view(name).substr(data_marker.size());
        middle.remove_suffix(5);
        // The middle must be digits throughout, since leading_number alone would accept "3-old" as
        // 3. An empty middle passes this test but has no number, so it never equals the image's.
        if (middle.find_first_not_of("0123456789") != std::string_view::npos) continue;
        if (leading_number(middle) == number) return name;
    }
    return std::nullopt;
}

std::string latest_content(const std::vector<std::string> &files) { return latest(files, NumberEnd::final_extension); }

std::string newest_content_file(const std::vector<std::string> &names, const std::string &prefix) {
    // The prefix and "-content-" are both fixed in the pattern, so the content files of another
    // subsection don't take part in the choice.
    return latest_content(matching(names, prefix + "-content-*.json"));
}

std::string latest_meta(const std::vector<std::string> &files) { return latest(files, NumberEnd::first_dot); }

// The three extensions share one count, so a .png and a .json of the same type draw on the same
// numbers. Starting from 0 makes the result 1 when nothing qualifies.
int64_t next_sequence(const std::vector<std::string> &names, const std::string &section_type) {
    int64_t highest = 0;
    for (const char *ext : {".json", ".png", ".csv"}) {
        for (const auto &name : matching(names, "*-*-*-*-" + section_type + "-*" + ext)) {
            std::string stem = common::paths::splitext(name).first;
            std::vector<std::string> parts = common::text::split(stem, "-");
            if (parts.size() < 6) continue;
            // The orders are read from the front and the number from the back, so hyphens inside
            // the safe names only add middle parts and do no harm.
            auto section = common::text::try_parse_int(parts.front());
            auto subsection = common::text::try_parse_int(parts[1]);
            auto number = common::text::try_parse_int(parts.back());
            if (!section || !subsection || !number) continue;
            // Section and subsection outweigh the number: "1-2-a-b-chart-7.json" gives 102007 and
            // beats "1-1-a-b-chart-9.json" with 101009, so the next number is 8, not 10.
            highest = std::max(highest, (*section * 100 + *subsection) * 1000 + *number);
        }
    }
    // Python's % keeps the sign of the divisor.
    int64_t mod = highest % 1000;
    if (mod < 0) mod += 1000;
    return mod + 1;
}

int64_t next_sequence_in(const std::string &folder, const std::string &section_type) {
    std::vector<std::string> names;
    try {
        // Only a listing error is absorbed, and numbering then starts at 1; any other exception
        // passes through.
        names = list_folder(folder);
    } catch (const common::OSError &) {
        // A folder that cannot be listed yields no entries.
    }
    return next_sequence(names, section_type);
}

std::string artifact_stem(const std::string &section_order, const std::string &subsection_order,
                          const std::string &safe_section, const std::string &safe_subsection,
                          const std::string &file_type, const std::string &sequence) {
    return artifact_prefix(section_order, subsection_order, safe_section, safe_subsection) + "-" + file_type + "-" +
           sequence;
}

// Returns patterns, not matches. The fields are joined by underscores, so artifact_prefix is not
// used here. Orders "1" and "2" with names "a" and "b" give "*_1_2_a_b_chart_*.png" for chart.
std::vector<std::pair<std::string, std::string>> file_patterns(const std::string &section_order,
                                                               const std::string &subsection_order,
                                                               const std::string &safe_section,
                                                               const std::string &safe_subsection) {
    std::string base = "*_" + section_order + "_" + subsection_order + "_" + safe_section + "_" + safe_subsection;
    return {{"content", base + "_content.json"},
            {"chart", base + "_chart_*.png"},
            {"chart_meta", base + "_chart_*_meta.json"},
            {"table_csv", base + "_table.csv"},
            {"table_json", base + "_table.json"}};
}

}  // namespace plancraft::cache
