/*
 * Writes the parts of a project that the host holds to their cache paths: whole records first,
 * then charts, then tables. The host supplies data and paths, while this code fixes the order,
 * checks entry names and puts files in place. An exception stops the run, and files already
 * written stay.
 */
#include "services/report/plancraft/cache/record_cache.hpp"

#include "common/atomic_file.hpp"
#include "common/errors.hpp"
#include "common/folder_claim.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace plancraft::cache {

namespace {

// JSON as the cache has always held it: two-space indent, text unescaped.
void write_record(const common::Value &record, const std::string &path) {
    common::DumpOptions options;
    options.ensure_ascii = false;
    options.indent = 2;
    // The JSON text is complete before write is called, so a record that cannot be dumped leaves
    // the existing file alone.
    common::atomic_file::write(path, common::dumps(record, options), common::atomic_file::Sync::before_rename);
}

// The check comes before the join, so a name with a path separator cannot lead out of the folder.
std::string entry_path(const std::string &folder, const std::string &name, const char *ext) {
    if (!common::paths::is_single_component(name))
        throw common::ValueError("cache entry key is not a plain file name: " + common::text::repr(name));
    return common::paths::join(folder, name + ext);
}

}  // namespace

void save_to_cache(RecordCacheHost &host) {
    for (const char *key : {"business_info", "competitors", "sections"}) {
        // An absent key is skipped, which leaves a file from an earlier save as it is.
        if (!host.has(key)) continue;
        std::string path = host.path_of(key);
        write_record(host.record(key), path);
    }
    if (host.has("charts")) {
        for (const NamedEntry &chart : host.entries("charts")) {
            const std::string folder = host.path_of("charts");
            // Worked out before drawing, so a refused name throws while the figure is still
            // unsaved.
            const std::string path = entry_path(folder, chart.name, ".png");
            // Drawn whole under a temporary name, then given the chart's, as every cache file is.
            common::folder_claim::Claim claim(folder);
            const std::string drawn = claim.temporary(".png");
            host.save_current_figure(drawn);
            claim.place(
                drawn, [&](int) { return path; }, "figure", true);
        }
    }
    if (host.has("tables")) {
        for (const NamedEntry &table : host.entries("tables")) {
            std::string path = entry_path(host.path_of("tables"), table.name, ".json");
            write_record(host.record_of(table.value), path);
        }
    }
}

}  // namespace plancraft::cache
