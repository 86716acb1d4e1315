// The module's one console logger: "[%Y-%m-%d %H:%M:%S] TAG: text" lines on
// standard output, a level threshold and a debug switch read once.
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"

namespace docmill {

// Display text of a message value, as Python's str() gives it.
inline std::string display(const std::string &s) { return s; }
inline std::string display(std::string_view s) { return std::string(s); }
inline std::string display(const char *s) { return s; }
inline std::string display(bool b) { return b ? "True" : "False"; }
inline std::string display(double d) { return common::text::float_repr(d); }
inline std::string display(const common::Value &v) { return common::py_str(v); }
template <std::integral T>
requires(!std::same_as<T, bool>) std::string display(T n) { return std::to_string(n); }

class Logger {
  public:
    // The one instance; the first call creates ~/.morvo/logs and reads DEBUG and LOG_LEVEL.
    static Logger &instance();

    bool debug_mode() const { return debug_mode_; }
    const std::string &log_level() const { return log_level_; }
    static const std::vector<std::pair<std::string, int>> &log_levels();

    // Whether a log() call with these options would write (checked before any text is built).
    bool enabled(bool error, bool debug, std::string_view level) const;
    // Writes "[ts] TAG: text"; the tag follows error/debug as log() does.
    void write(bool error, bool debug, std::string_view text) const;
    // The guard line for a message that could not be composed or written.
    static void write_failure(std::string_view message);

    void log(const std::vector<std::string> &messages, bool error = false, bool debug = false,
             std::string_view level = "INFO") const;
    void info_text(std::string_view text) const;  // never filtered

    template <class... A>
    void info(const A &...a) const {
        info_text(joined(a...));
    }
    template <class... A>
    void error(const A &...a) const {
        if (enabled(true, false, "INFO")) write(true, false, joined(a...));
    }
    template <class... A>
    void warning(const A &...a) const {
        if (enabled(false, false, "INFO")) write(false, false, joined(std::string_view("WARNING:"), a...));
    }
    template <class... A>
    void debug(const A &...a) const {
        if (enabled(false, true, "INFO")) write(false, true, joined(a...));
    }
    void log_embedding_result(std::string_view file_path, std::string_view status, std::string_view details) const;
    void log_error_document(std::string_view file_path, std::string_view error_type, std::string_view error_message,
                            const common::Value *additional_info = nullptr) const;

    static int level_number(std::string_view name);
    static std::string timestamp();

  private:
    Logger();
    template <class... A>
    static std::string joined(const A &...a) {
        std::string out;
        bool first = true;
        ((out += (first ? "" : " "), out += display(a), first = false), ...);
        return out;
    }

    bool debug_mode_ = false;
    std::string log_level_;
};

inline Logger &logger() { return Logger::instance(); }

}  // namespace docmill
