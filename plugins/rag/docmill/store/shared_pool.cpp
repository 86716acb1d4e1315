/*
 * Lends database connections and takes them back, with the tracking table, keyed by a connection's
 * serial, as the link between the two halves. Borrowing records whether a connection is pooled or
 * direct, and returning reads that record to choose between the pool and a plain close. The
 * guarded read is built on both: it borrows, runs the callback, returns the connection and may go
 * round a second time. Database errors are logged while borrowing or returning, so callers see a
 * null connection rather than an exception.
 */
#include "plugins/rag/docmill/store/shared_pool.hpp"

#include <chrono>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/connection_tracking.hpp"
#include "plugins/rag/docmill/store/host_lookup.hpp"

namespace docmill::store {

namespace {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string seconds(double s) { return common::text::format_fixed(s, 3) + "s"; }

}  // namespace

ConnPtr get_pool_connection() {
    try {
        ConnPtr conn = get_db_pool_manager()->get_connection(SHARED_POOL_NAME);
        if (conn) {
            // A direct connection the manager opened after a failed rebuild stays
            // recorded as direct, so its return closes it instead of leaking it.
            connection_tracking().set_pooled_unless_direct(conn->serial());
            return conn;
        }
    } catch (const std::exception &e) {
        logger().info(std::string("연결 풀에서 연결 가져오기 실패: ") + e.what());
    }
    // Reached both when the pool threw and when it gave a null connection. The settings lookup is
    // inside the try too, so its failure also ends in null.
    try {
        common::Value cfg = get_db_connection_config(host_lookup());
        ConnPtr conn = common::pg::open_direct(cfg);
        // Recorded as false so that the return closes this connection and does not hand it to a
        // pool that never lent it.
        connection_tracking().set(conn->serial(), false);
        logger().error("⚠️ 풀 연결 실패로 직접 연결 사용 중");
        return conn;
    } catch (const std::exception &e) {
        logger().info(std::string("직접 연결도 실패: ") + e.what());
        return nullptr;
    }
}

void read_on_pool_connection(const std::function<void(common::pg::Connection &)> &read) {
    // At most two rounds: a failure with attempt 0 may loop, one with attempt 1 rethrows. `read`
    // can therefore run twice and must not build on what its first run left behind.
    for (int attempt = 0;; ++attempt) {
        ConnPtr conn = get_pool_connection();
        if (!conn) throw common::OperationalError("데이터베이스 연결을 가져올 수 없습니다");
        try {
            read(*conn);
        } catch (const std::exception &) {
            // Asked before the connection is given back, since after that another thread may be
            // using it.
            const bool again = attempt == 0 && conn->found_ended();
            return_pool_connection(conn);
            if (!again) throw;
            // The sessions that idled beside it most likely ended with it: the
            // read runs once more on a new connection.
            get_db_pool_manager()->drop_idle_connections(SHARED_POOL_NAME);
            continue;
        }
        return_pool_connection(conn);
        return;
    }
}

void return_pool_connection(const ConnPtr &conn) {
    double t_start = now_seconds();
    if (!conn) return;
    try {
        if (conn->closed() != 0) {
            connection_tracking().remove(conn->serial());
            return;
        }
        uint64_t conn_id = conn->serial();
        std::optional<bool> is_pool_conn = connection_tracking().get(conn_id);
        // Three cases: true goes back to the pool, while false (direct) and no entry at all are
        // both closed.
        if (is_pool_conn && *is_pool_conn) {
            double t1 = now_seconds();
            // The entry goes before the connection does: once back in the pool it
            // may be lent to another thread at once, whose own entry must stay.
            connection_tracking().remove(conn_id);
            try {
                get_db_pool_manager()->return_connection(conn, SHARED_POOL_NAME);
                double t2 = now_seconds();
                logger().info("🔄 [return_pool] 풀 연결 반환: " + seconds(t2 - t1));
            } catch (const std::exception &e) {
                double t2 = now_seconds();
                logger().info(std::string("⚠️ 풀 반환 실패, 직접 닫기로 폴백: ") + e.what());
                // The tracking entry is already gone here, so closing is all that remains; if this
                // throws, the outer handler tries once more.
                conn->close();
                logger().info("⏱️  직접 닫기 소요시간: " + seconds(now_seconds() - t2));
            }
        } else {
            double t1 = now_seconds();
            conn->close();
            double t2 = now_seconds();
            logger().info("📝 직접 연결 닫기 소요시간: " + seconds(t2 - t1) +
                          " (타입: " + (is_pool_conn ? "False" : "None") + ")");
            connection_tracking().remove(conn_id);
        }
        double total_time = now_seconds() - t_start;
        if (total_time > 0.1)
            logger().info("⏱️  [return_pool] 총 연결 반환 소요시간: " + seconds(total_time));
    } catch (const std::exception &e) {
        logger().info(std::string("❌ 연결 반환 중 오류: ") + e.what());
        try {
            double t1 = now_seconds();
            conn->close();
            double t2 = now_seconds();
            logger().info("🔧 최종 폴백으로 연결 직접 닫기: " + seconds(t2 - t1));
            connection_tracking().remove(conn->serial());
        } catch (const std::exception &e2) {
            logger().info(std::string("❌ 연결 닫기도 실패: ") + e2.what());
        }
    }
}

}  // namespace docmill::store
