// The rules of a report job's own log (_setup_logger): its level from the
// environment, the id that names it, the folder it goes to, and the console
// line's prefixes. The handlers and formatters themselves are Python logging
// objects, made by module/bind_run_logger.cpp.
#pragma once

#include <optional>
#include <string>

namespace plancraft::setup {

// LOG_LEVEL upper-cased (not trimmed) as a logging level number; anything
// but DEBUG, INFO, WARNING, ERROR, CRITICAL is INFO (20).
int log_level_from_env();

// The project hash when given, else the job id, else "unknown". Without a log
// file the id names a folder and a file, so it must be one path component
// (ValueError otherwise).
std::string log_id(const std::optional<std::string> &job_id, const std::optional<std::string> &project_hash,
                   bool log_file_given);

// The folder of a project's log, as the file system's bytes: "<hash>/logs"
// under the first user folder of ~/.morvo/cache/report (listing order) that
// holds an entry of any kind named after the hash, else ~/.morvo/logs.
std::string default_log_dir(const std::optional<std::string> &project_hash);

// The console prefix of a logging level number ("[INFO]" ...), "" for others.
const char *level_prefix(int level);

// The console form of a message: "[JobID: <id>] " (when the id is set) +
// prefix + " " + message, unless the message already starts with the
// prefix or there is none (nullopt: the message stays as it is).
std::optional<std::string> console_message(const std::string &message, const std::string &prefix,
                                           const std::optional<std::string> &job_id);

}  // namespace plancraft::setup
