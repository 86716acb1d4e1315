/*
 * Works out how a job's log is named, placed and prefixed, without opening any log. The
 * environment lookup and the console prefix read the same level table, so a level added there is
 * known to both. The project hash steers both the log id and the folder, and an empty hash counts
 * as absent in each.
 */
#include "services/report/plancraft/setup/run_log.hpp"

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"

namespace plancraft::setup {

namespace {

bool non_empty(const std::optional<std::string> &s) { return s && !s->empty(); }

struct LevelName {
    int level;
    const char *name, *prefix;
};
constexpr LevelName LEVELS[] = {{10, "DEBUG", "[DEBUG]"},
                                {20, "INFO", "[INFO]"},
                                {30, "WARNING", "[WARNING]"},
                                {40, "ERROR", "[ERROR]"},
                                {50, "CRITICAL", "[CRITICAL]"}};

}  // namespace

int log_level_from_env() {
    std::string name = common::text::upper(common::env::get_or("LOG_LEVEL", "INFO"));
    for (const auto &l : LEVELS)
        if (name == l.name) return l.level;
    return 20;
}

std::string log_id(const std::optional<std::string> &job_id, const std::optional<std::string> &project_hash,
                   bool log_file_given) {
    // An empty string is passed over like a missing one: hash "" with job id "a1" gives "a1".
    std::string id = non_empty(project_hash) ? *project_hash : non_empty(job_id) ? *job_id : "unknown";
    if (!log_file_given && !common::paths::is_single_component(id))
        throw common::ValueError("log id is not a single path component: " + common::text::repr(id));
    return id;
}

std::string default_log_dir(const std::optional<std::string> &project_hash) {
    std::string fallback = common::paths::expanduser("~/.morvo/logs");
    if (!non_empty(project_hash)) return fallback;
    std::string cache_base = common::paths::expanduser("~/.morvo/cache/report");
    // Checked before listing, so a missing cache root leads to the fallback folder.
    if (!common::paths::exists(cache_base)) return fallback;
    // Names are the file system's bytes: a user folder whose name is not
    // UTF-8 is searched like any other.
    for (const std::string &entry : cache::list_folder(cache_base)) {
        std::string user_dir = common::paths::join(cache_base, entry);
        // Plain files lying directly under the cache root are no user folders.
        if (!common::paths::isdir(user_dir)) continue;
        if (common::paths::exists(common::paths::join(user_dir, *project_hash)))
            return common::paths::join({user_dir, *project_hash, "logs"});
    }
    // Reached when no user folder holds the hash, so the answer for a project can change once its
    // folder appears in the cache.
    return fallback;
}

const char *level_prefix(int level) {
    for (const auto &l : LEVELS)
        if (level == l.level) return l.prefix;
    return "";
}

// With prefix "[INFO]" and job id "a1", "done" becomes "[JobID: a1] [INFO] done", while "[INFO]
// done" gives nullopt and so gets no job id either.
std::optional<std::string> console_message(const std::string &message, const std::string &prefix,
                                           const std::optional<std::string> &job_id) {
    if (prefix.empty() || message.starts_with(prefix)) return std::nullopt;
    std::string job_prefix = job_id ? "[JobID: " + *job_id + "] " : "";
    return job_prefix + prefix + " " + message;
}

}  // namespace plancraft::setup
