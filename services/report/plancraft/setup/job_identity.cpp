/*
 * Builds the cache path and the job id from ids the caller supplies, and refuses a non-empty id
 * that is not one path component before it is joined into anything. The functions share no state.
 */
#include "services/report/plancraft/setup/job_identity.hpp"

#include "common/clock.hpp"
#include "common/digest.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace plancraft::setup {

std::string report_cache_root() {
    return common::paths::join({common::paths::expanduser("~"), ".morvo", "cache", "report"});
}

std::optional<std::string> user_cache_folder(const std::string &user_id) {
    if (user_id.empty()) return std::nullopt;
    if (!common::paths::is_single_component(user_id))
        throw common::ValueError("user_id is not a single folder name: " + common::text::repr(user_id));
    return common::paths::join(report_cache_root(), user_id);
}

JobIdentity job_identity(const std::string &executive_summary, const std::optional<std::string> &project_hash) {
    JobIdentity id;
    if (project_hash && !project_hash->empty()) {
        if (!common::paths::is_single_component(*project_hash))
            throw common::ValueError("project_hash is not a single folder name: " + common::text::repr(*project_hash));
        id.project_hash = *project_hash;
    } else {
        // An absent and an empty hash both land here. The digest depends on the summary alone, so
        // jobs for the same text share this prefix and differ in the timestamp.
        id.project_hash = common::md5::hexdigest(executive_summary).substr(0, 8);
    }
    id.timestamp = common::clock::system_local_strftime("%Y%m%d_%H%M%S");
    // The clock counts whole seconds, so two jobs with the same hash in the same second get the
    // same id.
    id.job_id = id.project_hash + "_" + id.timestamp;
    return id;
}

}  // namespace plancraft::setup
