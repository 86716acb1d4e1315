// Who and what a report job is: the user's folder under the report cache, and
// the job id made of the project hash and the local time (_generate_job_id).
// Ids name folders, so each must be one path component.
#pragma once

#include <optional>
#include <string>

namespace plancraft::setup {

// ~/.morvo/cache/report
std::string report_cache_root();

// The user's folder under the report cache; ValueError when the id is not
// one path component. An empty id has none (nullopt).
std::optional<std::string> user_cache_folder(const std::string &user_id);

struct JobIdentity {
    std::string project_hash, timestamp, job_id;  // job_id = project_hash + "_" + timestamp
};

// The given project hash when not empty (ValueError when it is not one path
// component), else the first 8 hex digits of the summary's MD5; the
// timestamp is the local time as "%Y%m%d_%H%M%S".
JobIdentity job_identity(const std::string &executive_summary, const std::optional<std::string> &project_hash);

}  // namespace plancraft::setup
