/*
 * Lends connections to the graph operations and makes sure they return without an open
 * transaction. An operation builds a BorrowedConnection, tests it, executes, commits if it writes,
 * then calls give_back, or give_back_after_failure from its catch block; the destructor covers the
 * exits that reach neither. The held pointer is the only state, and emptying it is what marks the
 * connection as returned. The free functions check arguments before they are bound, read ids back
 * from text cells and choose the owner. initialize_schema is itself an example of the borrowing
 * pattern.
 */
#include "plugins/rag/docmill/graph/graph_store.hpp"

#include <charconv>

#include "common/errors.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/shared_pool.hpp"

namespace docmill::graph {

namespace pg = common::pg;

ConnPtr get_connection() {
    try {
        return store::get_pool_connection();
    } catch (const std::exception &e) {
        logger().info("데이터베이스 연결 실패: " + std::string(e.what()));
        return nullptr;
    }
}

// ---- BorrowedConnection ----------------------------------------------------

BorrowedConnection::~BorrowedConnection() {
    // Reached with the connection still held only while something that is not
    // an ordinary error (an interrupt from the host) passes through.
    if (!conn_) return;
    // Moving out of the shared_ptr leaves conn_ null, so the member no longer counts as holding a
    // connection.
    ConnPtr conn = std::move(conn_);
    try {
        conn->rollback();
    } catch (const std::exception &e) {
        logger().info("[GraphRAG] 트랜잭션 롤백 실패: " + std::string(e.what()));
    }
    // Has its own try so that a failed rollback does not keep the connection from going back.
    // Nothing may escape here, since an exception leaving a destructor ends the process.
    try {
        port_.give_back(conn);
    } catch (const std::exception &e) {
        logger().info("[GraphRAG] 연결 반환 실패: " + std::string(e.what()));
    } catch (...) {  // NOLINT: a second interrupt while one unwinds; the first one wins
    }
}

// Needs a held connection: conn_ is dereferenced unchecked, so callers test the guard after
// borrowing and stop using it after give_back. The same holds for execute_all and commit.
pg::Result BorrowedConnection::execute(std::string_view sql, const std::vector<pg::Param> &params) {
    return conn_->execute(sql, params);
}

std::vector<pg::Result> BorrowedConnection::execute_all(const std::vector<pg::Statement> &statements) {
    return conn_->execute_pipeline(statements);
}

void BorrowedConnection::commit() { conn_->commit(); }

void BorrowedConnection::give_back() {
    if (!conn_) return;
    // conn_ is emptied before anything can throw. If the port then fails, the caller's catch block
    // can still call give_back_after_failure, which finds nothing held and does not return the
    // connection twice.
    ConnPtr conn = std::move(conn_);
    try {
        conn->rollback();  // nothing after a commit; a read's or a failure's transaction otherwise
    } catch (const std::exception &e) {
        // A connection that cannot roll back is broken: the pool drops it on its way back.
        logger().info("[GraphRAG] 트랜잭션 롤백 실패: " + std::string(e.what()));
    }
    // Stands outside the try on purpose: a rollback error is only logged, but an error from the
    // port must reach the caller.
    port_.give_back(conn);
}

void BorrowedConnection::give_back_after_failure() noexcept {
    try {
        give_back();
    } catch (const std::exception &e) {
        logger().info("[GraphRAG] 연결 반환 실패: " + std::string(e.what()));
    }
}

// ---- checks ------------------------------------------------------------------

void check_no_nul(const std::string &text, const char *argument) {
    // std::string carries its own length, so the search also sees what follows an embedded NUL.
    if (text.find('\0') != std::string::npos)
        throw common::ValueError("argument '" + std::string(argument) + "' must not contain a NUL character");
}

void check_no_nul(const std::optional<std::string> &text, const char *argument) {
    if (text) check_no_nul(*text, argument);
}

void check_no_nul(const std::vector<std::string> &texts, const char *argument) {
    for (const auto &t : texts) check_no_nul(t, argument);
}

// Looks only into the text and text-array alternatives; a parameter of another kind passes without
// a check.
void check_no_nul(const pg::Param &param, const char *argument) {
    if (auto *t = std::get_if<pg::Text>(&param)) check_no_nul(*t, argument);
    if (auto *a = std::get_if<pg::TextArray>(&param))
        for (const auto &item : a->items) check_no_nul(item, argument);
}

int64_t row_id(const pg::Cell &cell) {
    if (!cell) throw common::RuntimeError("id is NULL");
    int64_t v = 0;
    // The whole cell must be consumed. "42" gives 42, while "42a" stops at the "a" and is refused,
    // as are an empty cell, a leading space and a number beyond 64 bits.
    auto [ptr, ec] = std::from_chars(cell->data(), cell->data() + cell->size(), v);
    if (ec != std::errc() || ptr != cell->data() + cell->size()) throw common::RuntimeError("bad id: " + *cell);
    return v;
}

// The store's user is returned as it is, possibly absent or empty, so callers still have to test
// the result.
std::optional<std::string> effective_user(const std::optional<std::string> &given,
                                          const std::optional<std::string> &store_user) {
    if (given && !given->empty()) return given;
    return store_user;
}

// ---- default connection parameters ------------------------------------------------

common::Value default_db_config(const common::Value &settings) {
    // Gives null for a missing key and also when settings is not an object, in which case the
    // defaults fill the map. The pointer refers into settings and is not a copy.
    auto setting = [&](const char *key) -> const common::Value * {
        if (!settings.is_object()) return nullptr;
        auto it = settings.find(key);
        return it == settings.end() ? nullptr : &*it;
    };
    common::Value out = common::Value::object();
    const std::pair<const char *, const char *> keys[] = {
        {"host", "db_host"}, {"port", "db_port"}, {"database", "db_name"}, {"user", "db_user"}};
    // Runs parallel to keys: the two arrays must keep the same order and length, because the loop
    // pairs them by index.
    const common::Value defaults[] = {"localhost", 5433, "morvo", "okt"};
    for (size_t i = 0; i < 4; ++i) {
        const common::Value *v = setting(keys[i].second);
        // Presence decides, not content: a key that is there with a null or empty value is copied
        // and does not fall back to the default.
        out[keys[i].first] = v ? *v : defaults[i];
    }
    // The password is a setting only: never a built-in value.
    if (const common::Value *v = setting("db_password")) out["password"] = *v;
    return out;
}

// ---- schema check ----------------------------------------------------------------

namespace {

constexpr const char *ENTITIES_EXIST =
    "SELECT EXISTS (SELECT FROM information_schema.tables WHERE table_schema = 'public' "
    "AND table_name = 'graph_entities')";
constexpr const char *RELATIONSHIPS_EXIST =
    "SELECT EXISTS (SELECT FROM information_schema.tables WHERE table_schema = 'public' "
    "AND table_name = 'graph_relationships')";

// PostgreSQL writes a boolean as "t" or "f" in text form. A NULL cell counts as false, whereas a
// missing row is an error.
bool first_flag(const pg::Result &r) {
    if (r.rows.empty() || r.rows[0].empty()) throw common::RuntimeError("no row returned by the schema check");
    return r.rows[0][0].value_or("") == "t";
}

}  // namespace

bool initialize_schema(GraphConnections &port) {
    BorrowedConnection db(port);
    if (!db) return false;
    try {
        bool entities = first_flag(db.execute(ENTITIES_EXIST));
        bool relationships = first_flag(db.execute(RELATIONSHIPS_EXIST));
        // Both answers are already copied into plain bools, so the connection can go back before
        // logging. A failure here lands in the catch below and gives false even if both tables
        // exist.
        db.give_back();
        if (entities && relationships) {
            logger().info("[GraphRAG] 지식 그래프 스키마 검증 완료");
            return true;
        }
        logger().error(
            "[GraphRAG] 지식 그래프 테이블이 존재하지 않습니다. API 서버를 다시 시작하여 마이그레이션을 수행하세요.");
        return false;
    } catch (const std::exception &e) {
        logger().info("[GraphRAG] 지식 그래프 스키마 검증 실패: " + std::string(e.what()));
        db.give_back_after_failure();
        return false;
    }
}

}  // namespace docmill::graph
