/*
 * Writes timestamped lines to the console, filtered by a level and a debug switch taken from the
 * environment when the single instance is built. log() checks enabled() and passes the joined text
 * to write(); the embedding and document helpers format their text and go through log(). A
 * standard exception while writing a line is turned into a failure line instead of reaching the
 * caller.
 */
#include "plugins/rag/docmill/settings/logger.hpp"

#include "common/clock.hpp"
#include "common/console.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"

namespace docmill {

const std::vector<std::pair<std::string, int>> &Logger::log_levels() {
    static const std::vector<std::pair<std::string, int>> table = {
        {"DEBUG", 10}, {"INFO", 20}, {"WARNING", 30}, {"ERROR", 40}, {"CRITICAL", 50}};
    return table;
}

// An unknown name ranks as INFO, so a misspelt LOG_LEVEL behaves like the default.
int Logger::level_number(std::string_view name) {
    for (const auto &[n, v] : log_levels())
        if (n == name) return v;
    return 20;
}

Logger::Logger() {
    common::paths::makedirs(common::paths::expanduser("~/.morvo/logs"));
    // DEBUG and LOG_LEVEL are read at construction, so values that load_morvo_config exports count
    // only if it ran before the first instance() call.
    std::string dbg = common::text::lower(common::env::get_or("DEBUG", ""));
    debug_mode_ = dbg == "true" || dbg == "1" || dbg == "yes" || dbg == "y";
    log_level_ = common::text::upper(common::env::get_or("LOG_LEVEL", "INFO"));
}

Logger &Logger::instance() {
    // Created on first use (the module's load) and never destroyed: worker
    // threads may still log while the process exits.
    static Logger *the = new Logger();
    return *the;
}

std::string Logger::timestamp() { return common::clock::system_local_strftime("%Y-%m-%d %H:%M:%S"); }

// A debug message has to pass two gates: debug mode must be on and LOG_LEVEL must admit 10. With
// DEBUG=true and LOG_LEVEL=INFO it is still dropped, as 10 is below 20.
bool Logger::enabled(bool error, bool debug, std::string_view level) const {
    if (debug && !debug_mode_) return false;
    std::string_view name = error ? "ERROR" : debug ? "DEBUG" : level;
    return level_number(name) >= level_number(log_level_);
}

void Logger::write_failure(std::string_view message) {
    // The failure line is printed without an explicit flush.
    common::console::write_line(std::string("로그 기록 중 오류 발생: ") + std::string(message), false);
}

void Logger::write(bool error, bool debug, std::string_view text) const {
    // The tag follows the two flags; the level passed to log() decides whether a line appears, not
    // how it is tagged.
    const char *tag = error ? "ERROR" : debug ? "DEBUG" : "INFO";
    try {
        common::console::write_line("[" + timestamp() + "] " + tag + ": " + std::string(text));
    } catch (const std::exception &e) {
        write_failure(e.what());
    }
}

void Logger::log(const std::vector<std::string> &messages, bool error, bool debug, std::string_view level) const {
    if (!enabled(error, debug, level)) return;
    write(error, debug, common::text::join(messages, " "));
}

// Does not consult enabled(), so the line is written even when LOG_LEVEL is ERROR.
void Logger::info_text(std::string_view text) const {
    try {
        common::console::write_line("[" + timestamp() + "] INFO: " + std::string(text));
    } catch (const std::exception &e) {
        write_failure(e.what());
    }
}

void Logger::log_embedding_result(std::string_view file_path, std::string_view status, std::string_view details) const {
    std::string text =
        "Embedding result for " + std::string(file_path) + ": " + std::string(status) + " - " + std::string(details);
    log({text});
}

void Logger::log_error_document(std::string_view file_path, std::string_view error_type, std::string_view error_message,
                                const common::Value *additional_info) const {
    log({"Document Error - " + std::string(file_path) + " - Type: " + std::string(error_type) + " - " +
         std::string(error_message)},
        true);
    // The extra details go out at log()'s default level, separately from the error line, so a
    // strict LOG_LEVEL can show the error without them.
    if (additional_info && common::truthy(*additional_info))
        log({"Additional Info: " + common::dumps_unicode(*additional_info)});
}

}  // namespace docmill
