#include "plugins/rag/docmill/store/postgresql_wrapper.hpp"

#include <algorithm>
#include <atomic>

#include "common/pg/call_scope.hpp"
#include "common/pg/errors.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/connection_tracking.hpp"
#include "plugins/rag/docmill/store/embedding_rows.hpp"
#include "plugins/rag/docmill/store/host_lookup.hpp"
#include "plugins/rag/docmill/store/modification_date.hpp"

namespace docmill::store {

namespace pg = common::pg;
using common::Value;

namespace {

// Errors after which a pooled connection is given up and another tried.
bool is_connection_state_error(const std::exception &e) {
    if (dynamic_cast<const common::OperationalError *>(&e)) return true;
    if (dynamic_cast<const common::InterfaceError *>(&e)) return true;
    return pg::sqlstate_of(e) == pg::SQLSTATE_IN_FAILED_TRANSACTION;
}

// Closes a connection being given up. Closing only frees the client's side of
// it, so a failure leaves nothing to handle.
void close_quietly(const ConnPtr &conn) {
    try {
        conn->close();
    } catch (const std::exception &) {
        // Nothing of the connection is used again.
    }
}

// Gives up a connection: what it holds is rolled back, then it is closed.
void clean_up_bad(const ConnPtr &conn) {
    try {
        if (conn->closed() == 0) {
            try {
                conn->rollback();
            } catch (const std::exception &) {
                // Closing it ends the session, and the server rolls its transaction back then.
            }
        }
    } catch (const std::exception &) {
        // A connection whose state cannot be read is closed all the same.
    }
    close_quietly(conn);
}

// The settings of a search's index scan, each sent only where the loaded
// pgvector defines it: `hnsw.iterative_scan` came with 0.8, and from 0.6
// the extension reserves the `hnsw` prefix, so that on PostgreSQL 15 and
// later a setting of it that the library does not define is refused once
// the library is loaded, and the search with it. The vector literal loads
// the library while the statement is parsed, before a setting is looked at.
// Where the iterative scan is missing, a search whose filter few rows pass
// stops with the candidates the index gave, fewer than it asked for, down to
// none: the log says so once a process.
const char *const SEARCH_SETTINGS =
    "SELECT CASE WHEN current_setting('hnsw.ef_search', true) IS NOT NULL "
    "THEN set_config('hnsw.ef_search', %s, true) END, "
    "CASE WHEN current_setting('hnsw.iterative_scan', true) IS NOT NULL "
    "THEN set_config('hnsw.iterative_scan', 'strict_order', true) END "
    "FROM (SELECT '[0]'::vector) AS loaded";
std::atomic<bool> iterative_scan_told{false};

void note_iterative_scan(const pg::Result &r) {
    if (r.rows.empty() || r.rows[0].size() != 2 || r.rows[0][1] || iterative_scan_told.exchange(true)) return;
    logger().warning(
        "The server's pgvector has no iterative index scan (hnsw.iterative_scan came with 0.8, for PostgreSQL 13 "
        "and later): a search whose filter few rows pass can answer fewer results than it asks for, down to none. "
        "Updating the extension (ALTER EXTENSION vector UPDATE, after installing 0.8 or later) lets such searches "
        "fill their results.");
}

pg::Param vector_param(const Vector &v) {
    return std::visit([](const auto &vec) -> pg::Param { return vec; }, v);
}

std::string join(const std::vector<std::string> &parts, const char *sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Rolls back what a failed operation left; a dead connection has nothing left
// to roll back (the server ended the transaction with the session).
void rollback_after_failure(const ConnPtr &conn, std::exception_ptr &rollback_error) {
    if (!conn || conn->closed() != 0) return;
    try {
        conn->rollback();
    } catch (const std::exception &) {
        rollback_error = std::current_exception();
    }
}

pg::Param modification_date_param(const AddItem &item) {
    switch (item.date_kind) {
        case AddItem::DateKind::ABSENT:
            return pg::Null{};
        case AddItem::DateKind::NUMBER_INT:
            return pg::Text(local_isoformat(item.date_int));
        case AddItem::DateKind::NUMBER_FLOAT:
            return pg::Text(local_isoformat(item.date_float));
        case AddItem::DateKind::DIGITS:
            return pg::Text(local_isoformat(common::text::parse_int(item.date_digits)));
        case AddItem::DateKind::OTHER:
            return item.date_other;
    }
    return pg::Null{};
}

pg::Statement upsert_statement(const AddItem &item, size_t position) {
    if (item.error) throw common::TypeError(*item.error);
    EmbeddingRow row;
    row.doc_id = item.id;
    row.filename = item.filename ? *item.filename : item.source ? *item.source : pg::Param(pg::Text("unknown"));
    row.chunk_index = item.chunk_index ? *item.chunk_index : pg::Param(static_cast<int64_t>(position));
    row.chunk_text = item.document;
    row.embedding = vector_param(item.embedding);
    if (item.image_embedding) row.image_embedding = vector_param(*item.image_embedding);
    row.user_id = item.user_id ? *item.user_id : pg::Param(pg::Text(""));
    row.source = item.full_path ? *item.full_path : item.source ? *item.source : row.filename;
    row.modification_date = modification_date_param(item);
    row.metadata = pg::json_param(item.metadata);
    return insert_rows_statement({std::move(row)}, RowConflict::REPLACE);
}

Value empty_query_result() {
    Value r = Value::object();
    r["documents"] = Value::array({Value::array()});
    r["metadatas"] = Value::array({Value::array()});
    r["distances"] = Value::array({Value::array()});
    return r;
}

}  // namespace

Conditions lookup_conditions(const StoreFilter &where) {
    Conditions c;
    if (where.error) throw common::TypeError(*where.error);
    if (where.user_id) {
        const FilterValue &v = *where.user_id;
        if (v.kind == FilterValue::Kind::IN_LIST) {
            if (v.in_error) throw common::TypeError(*v.in_error);
            std::vector<std::string> marks(v.in_items.size(), "%s");
            c.sql.push_back("user_id IN (" + join(marks, ",") + ")");
            for (const auto &p : v.in_items) c.params.push_back(p);
        } else {
            c.sql.push_back("user_id = %s");
            c.params.push_back(v.param);
        }
    }
    if (where.source) {
        c.sql.push_back("source = %s");
        c.params.push_back(where.source->param);
    }
    return c;
}

Conditions query_conditions(const StoreFilter &where, const DateRange &filters) {
    Conditions c;
    if (where.error) throw common::TypeError(*where.error);
    if (where.given) {
        if (where.user_id) {
            const FilterValue &v = *where.user_id;
            if (v.kind == FilterValue::Kind::IN_LIST) {
                if (v.in_error) throw common::TypeError(*v.in_error);
                c.sql.push_back("user_id = ANY(%s)");
                c.params.push_back(pg::array_param(v.in_items));
            } else {
                c.sql.push_back("user_id = %s");
                c.params.push_back(v.param);
            }
        }
        if (where.source) {
            const FilterValue &v = *where.source;
            if (v.kind == FilterValue::Kind::IN_LIST) {
                if (v.in_error) throw common::TypeError(*v.in_error);
                c.sql.push_back("source = ANY(%s)");
                c.params.push_back(pg::array_param(v.in_items));
            } else if (v.kind == FilterValue::Kind::TEXT) {
                if (v.text.find('/') != std::string::npos || v.text.find('\\') != std::string::npos) {
                    c.sql.push_back("source = %s");
                    c.params.push_back(pg::Text(v.text));
                } else {
                    // A file name matches as a substring of the stored path; its own
                    // "%" and "_" are plain characters, not wildcards.
                    c.sql.push_back("source LIKE %s ESCAPE '\\'");
                    c.params.push_back(pg::Text(pg::like_contains_pattern(v.text)));
                }
            } else {
                throw common::TypeError("source filter must be a text or a map with \"$in\"");
            }
        }
        if (where.modification_date) {
            c.sql.push_back("CAST(metadata->>'modification_date' AS date) = %s::date");
            c.params.push_back(where.modification_date->param);
        }
    }
    if (filters.given) {
        if (filters.date_from) {
            c.sql.push_back("CAST(metadata->>'modification_date' AS date) >= %s");
            c.params.push_back(*filters.date_from);
        }
        if (filters.date_to) {
            c.sql.push_back("CAST(metadata->>'modification_date' AS date) <= %s");
            c.params.push_back(*filters.date_to);
        }
    }
    return c;
}

PostgreSQLWrapper::PostgreSQLWrapper(PoolPtr db_pool, PostgreSQLWrapperSeams seams)
    : db_pool_(std::move(db_pool)), seams_(std::move(seams)) {
    db_config_ = get_db_connection_config(host_lookup());
}

// A connection that failed its test is closed and never offered again; the
// pool forgets it at once, so the key's next take yields another connection
// instead of this dead one.
void PostgreSQLWrapper::release_key(const ConnPtr &conn, uint64_t key) {
    try {
        db_pool_->give_back(conn, key, true);
    } catch (const std::exception &) {
        // The pool refuses only a connection it does not know: it holds nothing
        // of it to forget, and the connection is dropped with its last holder.
    }
}

ConnPtr PostgreSQLWrapper::get_connection() {
    // After the call's database work ended, its pooled connections are left
    // alone: a test that fails at once would take them for dead.
    pg::CallScope::check();
    if (!db_pool_) {
        ConnPtr conn = seams_.connect(pg::conn_params_from(db_config_));
        connection_tracking().set(conn->serial(), false);
        return conn;
    }
    constexpr int max_attempts = 3;
    uint64_t key = seams_.thread_key();
    for (int attempt = 0; attempt < max_attempts; ++attempt) {
        ConnPtr conn = db_pool_->take(key);  // a failing take reaches the caller at once
        if (!conn) continue;
        try {
            if (conn->closed() != 0) {
                if (attempt < max_attempts - 1) {
                    if (attempt == 1)
                        logger().debug(
                            "⚠️ PostgreSQL: 풀에서 가져온 연결이 닫혀있음, 풀에서 제거 후 "
                            "재시도 " +
                            std::to_string(attempt + 1) + "/" + std::to_string(max_attempts));
                    release_key(conn, key);
                    continue;
                }
                logger().warning("⚠️ PostgreSQL: 풀의 모든 연결이 닫혀있음, 풀 재생성 필요");
                release_key(conn, key);
                ConnPtr fresh = db_pool_->take(key);
                if (!fresh) break;
                connection_tracking().set(fresh->serial(), true);
                return fresh;
            }
            conn->execute_plain("SELECT 1");
            connection_tracking().set(conn->serial(), true);
            return conn;
        } catch (const std::exception &e) {
            if (!is_connection_state_error(e)) {
                logger().error(std::string("연결 테스트 실패: ") + e.what());
                throw;
            }
            if (attempt < max_attempts - 1) {
                logger().debug("⚠️ 연결 상태 불량, 재시도 " + std::to_string(attempt + 1) + "/" +
                               std::to_string(max_attempts) + ": " + e.what());
                clean_up_bad(conn);
                release_key(conn, key);
                continue;
            }
            logger().debug(std::string("⚠️ 연결 상태 불량, 직접 새 연결 생성: ") + e.what());
            clean_up_bad(conn);
            release_key(conn, key);
            ConnPtr direct = seams_.connect(pg::conn_params_from(db_config_));
            connection_tracking().set(direct->serial(), false);
            return direct;
        }
    }
    logger().error("연결 획득 실패: 최대 재시도 횟수 초과");
    throw GeneralError("데이터베이스 연결 획득 실패");
}

HeldConnection::~HeldConnection() {
    if (!conn) return;
    try {
        store.return_connection(conn);
    } catch (const std::exception &) {
        // The hand-back already drops a dead connection.
    }
}

void PostgreSQLWrapper::return_connection(const ConnPtr &conn) {
    if (!conn) return;
    const uint64_t serial = conn->serial();
    if (!db_pool_) {
        if (conn->closed() == 0) clean_up_bad(conn);
        connection_tracking().remove(serial);
        return;
    }
    try {
        if (conn->closed() == 0) {
            bool pooled = connection_tracking().get(serial).value_or(true);
            try {
                conn->rollback();
            } catch (const std::exception &) {
                // The pool rolls back once more as it takes the connection back,
                // and closes it when that fails too.
            }
            // The entry goes before the give-back: the pool may lend the connection
            // to another thread at once, and that thread's entry must stay.
            connection_tracking().remove(serial);
            if (pooled)
                db_pool_->give_back(conn, seams_.thread_key(), false);
            else
                conn->close();
        } else {
            logger().info("⚠️ 이미 닫힌 연결은 풀에 반환하지 않음 (PostgreSQLWrapper)");
            connection_tracking().remove(serial);
        }
    } catch (const std::exception &e) {
        connection_tracking().remove(serial);
        std::string text = e.what();
        if (text.find("unkeyed connection") != std::string::npos) {
            logger().debug("⚠️ 키가 없는 연결을 직접 닫음 (PostgreSQLWrapper): " + text);
            if (conn->closed() == 0) close_quietly(conn);
        } else {
            logger().error("❌ PostgreSQLWrapper 연결 반환 실패: " + text);
            if (conn->closed() == 0) conn->close();
        }
    }
}

ConnPtr PostgreSQLWrapper::read_connection(bool &reused, bool tested) {
    reused = false;
    pg::CallScope::check();
    if (db_pool_) {
        if (tested) return get_connection();
        const uint64_t key = seams_.thread_key();
        ConnPtr conn = db_pool_->take(key);  // a failing take reaches the caller at once
        if (!conn || conn->closed() != 0) {
            if (conn) release_key(conn, key);
            return get_connection();
        }
        connection_tracking().set(conn->serial(), true);
        reused = true;
        return conn;
    }
    {
        std::lock_guard<std::mutex> lock(idle_mutex_);
        if (idle_) {
            ConnPtr conn = std::move(idle_);
            idle_ = nullptr;
            if (conn->closed() == 0) {
                reused = true;
                return conn;
            }
        }
    }
    return seams_.connect(pg::conn_params_from(db_config_));
}

bool PostgreSQLWrapper::read_connection_dead(const ConnPtr &conn, const std::exception &e) const {
    if (!db_pool_) return is_connection_state_error(e);
    // Only a connection that is gone or unusable; a statement that timed out
    // or a server short of resources would fail the same way again.
    if (conn && conn->closed() != 0) return true;
    if (dynamic_cast<const common::InterfaceError *>(&e)) return true;
    const std::string state = pg::sqlstate_of(e);
    return state == pg::SQLSTATE_IN_FAILED_TRANSACTION || state.rfind("08", 0) == 0 || state.rfind("57P", 0) == 0;
}

void PostgreSQLWrapper::drop_read(const ConnPtr &conn) {
    clean_up_bad(conn);
    if (db_pool_) {
        connection_tracking().remove(conn->serial());
        release_key(conn, seams_.thread_key());
    }
}

void PostgreSQLWrapper::end_read(const ConnPtr &conn) {
    if (db_pool_) {
        return_connection(conn);
        return;
    }
    try {
        if (conn->closed() != 0) return;
        conn->rollback();
        if (conn->transaction_status() == pg::TxStatus::IDLE) {
            std::lock_guard<std::mutex> lock(idle_mutex_);
            if (!idle_) {
                idle_ = conn;
                return;
            }
        }
        conn->close();
    } catch (const std::exception &) {
        close_quietly(conn);
    }
}

bool PostgreSQLWrapper::add(const std::vector<AddItem> &items) {
    ConnPtr conn;
    bool ok = false;
    std::exception_ptr rollback_error;
    try {
        conn = get_connection();
        std::vector<pg::Statement> statements;
        statements.reserve(items.size());
        for (size_t i = 0; i < items.size(); ++i) statements.push_back(upsert_statement(items[i], i));
        // One round trip: every row, then the one commit. Later rows of the call
        // overwrite earlier ones with the same (doc_id, chunk_index).
        conn->execute_pipeline(statements, /*commit_after=*/true);
        ok = true;
    } catch (const std::exception &e) {
        logger().info(std::string("PostgreSQL 문서 추가 실패: ") + e.what());
        rollback_after_failure(conn, rollback_error);
    }
    if (conn) return_connection(conn);
    if (rollback_error) std::rethrow_exception(rollback_error);
    return ok;
}

GetArgs source_lookup(const std::string &source, const std::optional<std::string> &user_id) {
    auto text = [](const std::string &value) {
        FilterValue f;
        f.kind = FilterValue::Kind::TEXT;
        f.text = value;
        f.param = pg::Text(value);
        return f;
    };
    GetArgs args;
    args.where.given = true;
    if (user_id) args.where.user_id = text(*user_id);
    args.where.source = text(source);
    return args;
}

Value PostgreSQLWrapper::get(const GetArgs &args) { return get_rows(args, false); }
Value PostgreSQLWrapper::get_checked(const GetArgs &args) { return get_rows(args, true); }
int64_t PostgreSQLWrapper::delete_rows(const GetArgs &args) { return delete_matching(args, false); }
int64_t PostgreSQLWrapper::delete_rows_checked(const GetArgs &args) { return delete_matching(args, true); }

Value PostgreSQLWrapper::get_rows(const GetArgs &args, bool raise) {
    Value out = Value::object();
    out["ids"] = Value::array();
    out["documents"] = Value::array();
    out["metadatas"] = Value::array();
    bool tested = false;
    std::exception_ptr failure;
    for (bool retry = true; retry;) {
        retry = false;
        ConnPtr conn;
        bool reused = false;
        try {
            conn = read_connection(reused, tested);
            std::string sql = "SELECT doc_id, chunk_text, metadata, modification_date FROM document_embeddings";
            std::vector<pg::Param> params;
            if (args.ids) {
                sql += " WHERE doc_id = ANY(%s)";
                params.push_back(*args.ids);
            } else if (args.where.given) {
                Conditions c = lookup_conditions(args.where);
                if (!c.sql.empty()) {
                    sql += " WHERE " + join(c.sql, " AND ");
                    params = std::move(c.params);
                }
            }
            pg::Result res = conn->execute(sql, params);
            Value ids = Value::array(), documents = Value::array(), metadatas = Value::array();
            for (size_t r = 0; r < res.rows.size(); ++r) {
                ids.push_back(res.value(r, 0));
                documents.push_back(res.value(r, 1));
                Value meta = res.rows[r][2] ? res.value(r, 2) : Value::object();
                const auto &date = res.rows[r][3];
                if (date && !date->empty()) {
                    if (!meta.is_object()) throw common::TypeError("stored metadata is not a map");
                    meta["modification_date"] = *date;
                }
                metadatas.push_back(std::move(meta));
            }
            out["ids"] = std::move(ids);
            out["documents"] = std::move(documents);
            out["metadatas"] = std::move(metadatas);
        } catch (const std::exception &e) {
            if (reused && read_connection_dead(conn, e)) {
                // The connection died while it waited: one more try on a fresh one.
                drop_read(conn);
                conn = nullptr;
                retry = true;
                tested = true;
            } else {
                logger().info(std::string("PostgreSQL 문서 조회 실패: ") + e.what());
                out["ids"] = Value::array();
                out["documents"] = Value::array();
                out["metadatas"] = Value::array();
                if (raise) failure = std::current_exception();
            }
        }
        if (conn) end_read(conn);
    }
    if (failure) std::rethrow_exception(failure);
    return out;
}

int64_t PostgreSQLWrapper::delete_matching(const GetArgs &args, bool raise) {
    ConnPtr conn;
    int64_t deleted = 0;
    std::exception_ptr rollback_error, failure;
    try {
        conn = get_connection();
        int64_t count = -1;
        if (args.ids) {
            count = conn->execute("DELETE FROM document_embeddings WHERE doc_id = ANY(%s)", {*args.ids}).rowcount;
        } else if (args.where.given) {
            Conditions c = lookup_conditions(args.where);
            if (!c.sql.empty())
                count =
                    conn->execute("DELETE FROM document_embeddings WHERE " + join(c.sql, " AND "), c.params).rowcount;
            else
                logger().info("Warning: 조건 없는 전체 삭제 요청");
        }
        conn->commit();
        deleted = count;
    } catch (const std::exception &e) {
        logger().info(std::string("PostgreSQL 문서 삭제 실패: ") + e.what());
        rollback_after_failure(conn, rollback_error);
        deleted = 0;
        if (raise) failure = std::current_exception();
    }
    if (conn) return_connection(conn);
    if (rollback_error) std::rethrow_exception(rollback_error);
    if (failure) std::rethrow_exception(failure);
    return deleted;
}

Value PostgreSQLWrapper::query(const QueryArgs &args) {
    Value out = empty_query_result();
    bool tested = false;
    for (bool retry = true; retry;) {
        retry = false;
        ConnPtr conn;
        bool reused = false;
        try {
            conn = read_connection(reused, tested);
            if (args.vector_error) throw common::TypeError(*args.vector_error);
            pg::Param vec = vector_param(args.query_vector);
            Conditions c = query_conditions(args.where, args.filters);
            std::string filter_part = c.sql.empty() ? "" : " AND " + join(c.sql, " AND ");
            std::string sql;
            std::vector<pg::Param> params;
            if (args.image_mode) {
                sql =
                    "SELECT doc_id, chunk_text, metadata, COALESCE(1 - (embedding <=> %s::vector), 0.0) as "
                    "text_similarity, "
                    "CASE WHEN image_embedding IS NOT NULL THEN COALESCE(1 - (image_embedding <=> %s::vector), 0.0) "
                    "ELSE 0 END as image_similarity FROM document_embeddings WHERE embedding IS NOT NULL" +
                    filter_part +
                    " ORDER BY (0.7 * (1 - (embedding <=> $1::vector)) + 0.3 * CASE WHEN image_embedding IS NOT NULL "
                    "THEN 1 - (image_embedding <=> $2::vector) ELSE 0 END) DESC LIMIT %s";
                params = {vec, args.image_vector};
                params.insert(params.end(), c.params.begin(), c.params.end());
                params.push_back(args.n_results);
            } else {
                sql =
                    "SELECT doc_id, chunk_text, metadata, COALESCE(1 - (embedding <=> %s::vector), 0.0) as similarity, "
                    "0.0 as keyword_score FROM document_embeddings WHERE embedding IS NOT NULL" +
                    filter_part + " ORDER BY embedding <=> $1::vector LIMIT %s";
                params = {vec};
                params.insert(params.end(), c.params.begin(), c.params.end());
                params.push_back(args.n_results);
            }
            // The index search keeps scanning until the filtered rows fill the limit
            // (rare owners or dates must still get n_results rows), in distance order.
            int64_t ef = std::clamp(std::max(HNSW_EF_SEARCH_MIN, args.n_results_int.value_or(0)), HNSW_EF_SEARCH_MIN,
                                    HNSW_EF_SEARCH_MAX);
            std::vector<pg::Statement> statements{{SEARCH_SETTINGS, {pg::Text(std::to_string(ef))}},
                                                  {sql, std::move(params)}};
            // The vector is sent once: the ordering refers to the same
            // parameter ($1, and $2 for the image vector), which the
            // placeholder conversion leaves as it is.
            // The transaction ends in the same round trip (it only read, and its
            // settings are local to it), so giving the connection back costs none.
            std::vector<pg::Result> results = conn->execute_pipeline(statements, /*commit_after=*/true);
            note_iterative_scan(results.front());
            const pg::Result &res = results.back();
            if (!res.rows.empty()) {
                Value documents = Value::array(), metadatas = Value::array(), distances = Value::array();
                Value image_distances = Value::array();
                for (size_t r = 0; r < res.rows.size(); ++r) {
                    documents.push_back(res.value(r, 1));
                    double text_similarity = res.rows[r][3] ? pg::parse_double(*res.rows[r][3]) : 0.0;
                    distances.push_back(1.0 - text_similarity);
                    if (args.image_mode) {
                        metadatas.push_back(res.value(r, 2));
                        double image_similarity = res.rows[r][4] ? pg::parse_double(*res.rows[r][4]) : 0.0;
                        image_distances.push_back(1.0 - image_similarity);
                    } else {
                        Value meta = res.value(r, 2);
                        if (!common::truthy(meta)) meta = Value::object();
                        if (!meta.is_object()) throw common::TypeError("stored metadata is not a map");
                        meta["keyword_score"] = res.rows[r][4] ? pg::parse_double(*res.rows[r][4]) : 0.0;
                        metadatas.push_back(std::move(meta));
                    }
                }
                out = Value::object();
                out["documents"] = Value::array({std::move(documents)});
                out["metadatas"] = Value::array({std::move(metadatas)});
                out["distances"] = Value::array({std::move(distances)});
                if (args.image_mode) out["image_distances"] = Value::array({std::move(image_distances)});
            }
        } catch (const std::exception &e) {
            if (reused && read_connection_dead(conn, e)) {
                drop_read(conn);
                conn = nullptr;
                retry = true;
                tested = true;
            } else {
                // The database down or gone (or no connection to be had) is an
                // error worth a line; the search still answers nothing.
                if (dynamic_cast<const common::TypeError *>(&e) || dynamic_cast<const common::ValueError *>(&e))
                    logger().info(std::string("PostgreSQL 벡터 검색 실패: ") + e.what());
                else
                    logger().error(std::string("PostgreSQL 벡터 검색 실패: ") + e.what());
                out = empty_query_result();
            }
        }
        if (conn) end_read(conn);
    }
    return out;
}

}  // namespace docmill::store
