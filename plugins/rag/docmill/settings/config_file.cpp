/*
 * Reads line-based NAME=VALUE files for two uses. load_morvo_config exports the user's file into
 * the process environment, while deployment_setting looks up one name and leaves the environment
 * alone. Both get their lines from read_config_lines, which separates a missing file (nullopt)
 * from an unreadable one (exception), and both keep its exceptions from their callers.
 * set_module_dir must have run before deployment_setting can find the file beside the module.
 */
#include "plugins/rag/docmill/settings/config_file.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/console.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/whole_file.hpp"

namespace docmill {

namespace text = common::text;

std::string morvo_conf_path() { return common::paths::expanduser("~/.morvo/morvo.conf"); }

using common::errno_message;

// Python's reason for the first undecodable byte at `pos`.
static std::string decode_error(const std::string &data, size_t pos) {
    auto b = static_cast<unsigned char>(data[pos]);
    const char *reason = "invalid continuation byte";
    // Bytes 80 to BF are continuation bytes, C0 and C1 could only start overlong forms, and F5
    // upward would lie beyond U+10FFFF.
    if (b < 0xC2 || b > 0xF4)
        reason = "invalid start byte";
    else {
        size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        size_t have = 1;
        while (pos + have < data.size() && have < need && (static_cast<unsigned char>(data[pos + have]) & 0xC0) == 0x80)
            ++have;
        // Data ending in E2 82 has two of three bytes and reports an unexpected end; E2 followed
        // by 41 stops at the 41 and keeps the continuation reason.
        if (pos + have >= data.size() && have < need) reason = "unexpected end of data";
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", b, pos, reason);
    return buf;
}

std::optional<std::vector<std::string>> read_config_lines(const std::string &path) {
    if (!common::paths::exists(path)) return std::nullopt;
    int err = 0;
    auto bytes = common::whole_file::try_read(path, &err);
    if (!bytes) throw common::OSError(errno_message(err, path));
    std::string data = std::move(*bytes);
    size_t bad = text::utf8_invalid_at(data);
    if (bad != std::string::npos) throw common::UnicodeDecodeError(decode_error(data, bad));
    return text::universal_lines(data);
}

void load_morvo_config() {
    std::string path = morvo_conf_path();
    try {
        // The whole file is read and decoded before the first variable is set, so an undecodable
        // file changes nothing.
        auto lines = read_config_lines(path);
        if (!lines) return;
        for (const auto &raw : *lines) {
            std::string_view line = text::strip(raw);
            if (line.empty() || !line.starts_with("export ") || line.find('=') == std::string_view::npos) continue;
            line.remove_prefix(7);
            // Splitting at the first '=' lets the value contain more of them: A=b=c sets A to b=c.
            size_t eq = line.find('=');
            std::string_view name = line.substr(0, eq);
            std::string_view value = line.substr(eq + 1);
            // The order matters for nested quotes: "'x'" becomes x, but '"x"' keeps its double
            // quotes.
            value = text::strip_chars(value, "\"");
            value = text::strip_chars(value, "'");
            common::env::set(name, value);
        }
    } catch (const std::exception &e) {
        common::console::write_line(std::string("Config loading error: ") + e.what());
    }
}

namespace {
std::mutex g_module_dir_mutex;
std::string g_module_dir;
}  // namespace

void set_module_dir(std::string dir) {
    std::lock_guard<std::mutex> lk(g_module_dir_mutex);
    g_module_dir = std::move(dir);
}

std::optional<std::string> deployment_setting(const std::string &name) {
    std::string path;
    if (auto p = common::env::get("DOCMILL_DEPLOYMENT_CONF"); p && !p->empty()) {
        path = *p;
    } else {
        // The lock covers building the path; it is released before the file is read.
        std::lock_guard<std::mutex> lk(g_module_dir_mutex);
        if (g_module_dir.empty()) return std::nullopt;
        path = common::paths::join(g_module_dir, "deployment.conf");
    }
    std::optional<std::vector<std::string>> lines;
    try {
        lines = read_config_lines(path);
    } catch (const std::exception &) {
        // An unreadable file is treated like a missing one, so callers fall back to their default.
        return std::nullopt;
    }
    if (!lines) return std::nullopt;
    std::optional<std::string> found;
    for (const auto &raw : *lines) {
        std::string_view line = text::strip(raw);
        if (line.empty() || line.starts_with("#")) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The loop does not stop at a match, so the last line with the name wins. Quotes stay part
        // of the value, and a line starting with "export " does not match the bare name.
        if (text::strip(line.substr(0, eq)) == name) found = std::string(text::strip(line.substr(eq + 1)));
    }
    return found;
}

}  // namespace docmill
