/*
 * Reads the settings behind usage costs from three kinds of source: text the caller passes in, a
 * deployment file on disk and an HTTP service. The functions share no state and can be called in
 * any order. They differ in how they fail: a malformed export line throws, while an unreadable
 * deployment file or a failed rate request yields an empty optional.
 */
#include "services/report/plancraft/llm/usage_config.hpp"

#include <map>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/http/http_client.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/base/document_readers.hpp"

namespace plancraft::llm {

std::vector<std::pair<std::string, std::string>> read_export_lines(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> out;
    // Maps each name to its position in out, so a repeated name overwrites its value in place and
    // keeps its first position: A=1, B=2, A=3 gives A=3, B=2.
    std::map<std::string, size_t> index;
    for (const std::string &raw : common::text::universal_lines(text)) {
        std::string_view line = common::text::strip(raw);
        // Trimming has already removed trailing spaces, so a bare "export" no longer matches the
        // prefix and is skipped instead of reaching the throw below.
        if (line.empty() || !line.starts_with("export ")) continue;
        // This also removes the word inside a value: "export A=x export y" gives A the value "x
        // y".
        std::string rest = common::text::replace_all(line, "export ", "");
        size_t eq = rest.find('=');
        if (eq == std::string::npos) throw common::ValueError("not enough values to unpack (expected 2, got 1)");
        std::string name(common::text::strip(std::string_view(rest).substr(0, eq)));
        std::string_view value = common::text::strip(std::string_view(rest).substr(eq + 1));
        // The order of the two strips matters: "'x'" with double quotes outside becomes x, but
        // '"x"' with single quotes outside keeps its double quotes.
        value = common::text::strip_chars(value, "\"");
        value = common::text::strip_chars(value, "'");
        auto it = index.find(name);
        if (it != index.end()) {
            out[it->second].second = std::string(value);
        } else {
            index.emplace(name, out.size());
            out.emplace_back(name, std::string(value));
        }
    }
    return out;
}

common::Value builtin_price_table() {
    common::Value table = common::Value::object();
    table["openai"]["gpt-4"]["prompt"] = 0.03;
    table["openai"]["gpt-4"]["completion"] = 0.06;
    table["openai"]["gpt-4-mini"]["prompt"] = 0.01;
    table["openai"]["gpt-4-mini"]["completion"] = 0.03;
    return table;
}

std::optional<std::string> deployment_setting(const std::string &package_dir, const std::string &name) {
    std::string path;
    // A variable that is set but empty counts as unset and falls through to the package's own
    // file.
    if (auto p = common::env::get("PLANCRAFT_DEPLOYMENT_CONF"); p && !p->empty())
        path = *p;
    else
        path = common::paths::join(package_dir, "deployment.conf");
    std::string text;
    try {
        text = plancraft::read_utf8_text(path);
    } catch (const common::Error &) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (const std::string &raw : common::text::universal_lines(text)) {
        std::string_view line = common::text::strip(raw);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        // The loop runs on after a match, so the last line for a name wins; "name=" yields an
        // empty string, which is distinct from an absent setting.
        if (common::text::strip(line.substr(0, eq)) == name)
            found = std::string(common::text::strip(line.substr(eq + 1)));
    }
    return found;
}

std::optional<double> fetch_krw_rate(const std::string &base_url) {
    try {
        common::http::Request request;
        request.url = base_url + "/v4/latest/USD";
        request.connect_timeout_ms = 5000;
        request.total_timeout_ms = 5000;
        // Caps the body at 1 MiB (1,048,576 bytes).
        request.max_body_bytes = 1u << 20;
        common::http::Response response = common::http::fetch(request);
        if (response.status != 200) return std::nullopt;
        common::Value body = common::loads(response.body);
        // Each level is checked before it is indexed, so JSON of another shape gives nullopt.
        if (!body.is_object() || !body.contains("rates") || !body["rates"].is_object() ||
            !body["rates"].contains("KRW"))
            return std::nullopt;
        const common::Value &krw = body["rates"]["KRW"];
        if (krw.is_number()) return krw.get<double>();
        if (krw.is_string()) return common::text::parse_float(krw.get<std::string>());
        return std::nullopt;
    } catch (const common::Error &) {
        return std::nullopt;
    }
}

}  // namespace plancraft::llm
