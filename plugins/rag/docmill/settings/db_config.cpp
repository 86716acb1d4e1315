#include "plugins/rag/docmill/settings/db_config.hpp"

#include "common/text.hpp"
#include "plugins/rag/docmill/settings/config_file.hpp"

namespace docmill {

std::string default_db_password() { return deployment_setting("DEFAULT_DB_PASSWORD").value_or(""); }

common::Value get_db_connection_config(const VarLookup &lookup) {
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
