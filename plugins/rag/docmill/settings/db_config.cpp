/*
 * Builds the PostgreSQL connection record and the wait limits for connections. The record's values
 * come from the host lookup passed in, with the deployment file as a last resort for the password;
 * the limits come straight from the environment.
 */
#include "plugins/rag/docmill/settings/db_config.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/env.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/config_file.hpp"

namespace docmill {

namespace {

// Converts seconds to milliseconds: "2.5" gives 2500, while "abc", "0", "-1" and "inf" keep the
// fallback.
int seconds_setting_ms(const char *name, double fallback) {
    double seconds = fallback;
    if (auto v = common::env::get(name)) {
        char *end = nullptr;
        const std::string text(common::text::strip(*v));
        double parsed = std::strtod(text.c_str(), &end);
        // The end check rejects trailing text such as "30s". Empty text needs its own test,
        // because strtod then also stops at the terminating NUL.
        if (!text.empty() && end && *end == '\0' && std::isfinite(parsed) && parsed > 0) seconds = parsed;
    }
    // The cap keeps the cast within int, and also the sum in db_wait_limits: twice 1e9 is still
    // below 2147483647.
    return static_cast<int>(std::min(seconds * 1000.0, 1e9));
}

}  // namespace

common::pg::WaitLimits db_wait_limits() {
    common::pg::WaitLimits limits;
    limits.statement_timeout_ms = seconds_setting_ms("RAG_DB_STATEMENT_TIMEOUT", 120);
    limits.tcp_user_timeout_ms = seconds_setting_ms("RAG_DB_NETWORK_TIMEOUT", 30);
    // With the defaults this is 120000 + 30000 = 150000 ms, so the client outwaits the server's
    // statement limit by the network allowance.
    limits.reply_wait_ms = limits.statement_timeout_ms + limits.tcp_user_timeout_ms;
    limits.connect_wait_ms = limits.tcp_user_timeout_ms;
    return limits;
}

std::string default_db_password() { return deployment_setting("DEFAULT_DB_PASSWORD").value_or(""); }

common::Value get_db_connection_config(const VarLookup &lookup) {
    // The fallback is a callable so that the deployment file is read only when neither password
    // name has a value.
    auto pick = [&](const char *primary, const char *secondary, const std::function<std::string()> &fallback) {
        if (auto v = lookup(primary); v && !v->empty()) return *v;
        if (auto v = lookup(secondary); v && !v->empty()) return *v;
        return fallback();
    };
    std::string host = pick("DB_HOST", "POSTGRES_HOST", [] { return std::string("localhost"); });
    std::string port_text = pick("DB_PORT", "POSTGRES_PORT", [] { return std::string("5433"); });
    int64_t port = common::text::parse_int(port_text);
    std::string user = pick("DB_USER", "POSTGRES_USER", [] { return std::string("okt"); });
    std::string password = pick("DB_PASSWORD", "POSTGRES_PASSWORD", default_db_password);
    std::string database = pick("DB_NAME", "POSTGRES_DB", [] { return std::string("morvo"); });

    common::Value cfg = common::Value::object();
    cfg["host"] = host;
    cfg["port"] = port;
    cfg["user"] = user;
    cfg["password"] = password;
    cfg["database"] = database;
    cfg["connect_timeout"] = 10;
    cfg["keepalives"] = 1;
    cfg["keepalives_idle"] = 30;
    cfg["keepalives_interval"] = 10;
    cfg["keepalives_count"] = 5;
    return cfg;
}

}  // namespace docmill
