// The PostgreSQL client's statement handling, its call budgets and the pool
// manager's checkout rules, without a server: test doubles stand in for pools
// and connections, a silent loopback listener for a server that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "common/errors.hpp"
#include "common/pg/call_scope.hpp"
#include "common/pg/connection.hpp"
#include "common/pg/params.hpp"
#include "common/pg/result.hpp"
#include "plugins/rag/docmill/store/connection_tracking.hpp"
#include "plugins/rag/docmill/store/embedding_rows.hpp"
#include "plugins/rag/docmill/store/modification_date.hpp"
#include "plugins/rag/docmill/store/pool_manager.hpp"
#include "plugins/rag/docmill/store/postgresql_wrapper.hpp"
#include "plugins/rag/docmill/store/read_file.hpp"

namespace pg = common::pg;
namespace st = docmill::store;

// Each %s outside quotes and comments becomes the next $n, and the number found has to equal the
// number of values passed. A %s inside quoted text, dollar quotes or comments is copied as it is
// and uses up no number.
TEST(Placeholders, ConvertedOutsideLiteralsOnly) {
    struct Case {
        const char *sql;
        size_t params;
        const char *want;
    };
    // The backslash rows differ by quoting. In E'\'%s' the backslash escapes the quote, so the
    // string runs on over the %s. In nameE'\' the E belongs to an identifier, so the string is a
    // plain one that ends at the second quote, and the %s after it is converted. Block comments
    // nest, and a string that is never closed reaches to the end of the statement.
    const Case cases[] = {
        {"SELECT %s, %s", 2, "SELECT $1, $2"},
        {"SELECT metadata->>'modification_date' = %s", 1, "SELECT metadata->>'modification_date' = $1"},
        {"SELECT '%s', \"a%sb\", %s", 1, "SELECT '%s', \"a%sb\", $1"},
        {"SELECT 'it''s %s' || %s", 1, "SELECT 'it''s %s' || $1"},
        {"SELECT E'\\'%s' || %s", 1, "SELECT E'\\'%s' || $1"},
        {"SELECT $$%s$$, $tag$ %s $tag$, %s", 1, "SELECT $$%s$$, $tag$ %s $tag$, $1"},
        {"SELECT %s -- %s\n, /* %s /* %s */ */ %s", 2, "SELECT $1 -- %s\n, /* %s /* %s */ */ $2"},
        {"SELECT 5 %% 3 LIKE %s ESCAPE '\\'", 1, "SELECT 5 % 3 LIKE $1 ESCAPE '\\'"},
        {"SELECT \"a\"\"%s\", %s", 1, "SELECT \"a\"\"%s\", $1"},
        {"SELECT \"a\\\", %s", 1, "SELECT \"a\\\", $1"},
        {"SELECT nameE'\\', %s", 1, "SELECT nameE'\\', $1"},
        {"SELECT %s, 'never closed %s", 1, "SELECT $1, 'never closed %s"},
    };
    for (const auto &c : cases) EXPECT_EQ(pg::convert_placeholders(c.sql, c.params), c.want) << c.sql;
    // Two values for one placeholder, one value for two, and a conversion other than %s are all
    // refused before anything could be sent.
    EXPECT_THROW(pg::convert_placeholders("SELECT %s", 2), common::TypeError);
    EXPECT_THROW(pg::convert_placeholders("SELECT %s, %s", 1), common::TypeError);
    EXPECT_THROW(pg::convert_placeholders("SELECT %d", 0), common::TypeError);
}

TEST(Params, EncodedForTheWire) {
    EXPECT_EQ(pg::encode_param(std::vector<double>{0.1, -2, 1e-7}).data, "{0.1,-2,1e-07}");
    // float4[] goes in binary: header (1 dimension, no nulls, float4), the
    // dimension (2 items from 1), then each item's length and big-endian bits.
    const auto floats = pg::encode_param(std::vector<float>{0.1f, -3.f});
    EXPECT_TRUE(floats.binary);
    EXPECT_EQ(floats.oid, 1021u);
    // The explicit length is needed because the literal starts with a zero byte, where a plain C
    // string would end. It adds up to 12 bytes of header, 8 for the dimension and 2 times (4 + 4)
    // for the items, 36 in all.
    EXPECT_EQ(floats.data, std::string("\0\0\0\1\0\0\0\0\0\0\2\xbc\0\0\0\2\0\0\0\1"
                                       "\0\0\0\4\x3d\xcc\xcc\xcd\0\0\0\4\xc0\x40\0\0",
                                       36));
    // An empty array has zero dimensions, so the 12 header bytes are the whole value and no
    // dimension block follows.
    EXPECT_EQ(pg::encode_param(std::vector<float>{}).data, std::string("\0\0\0\0\0\0\0\0\0\0\2\xbc", 12));
    EXPECT_EQ(pg::array_text({0.1f, 3.f}), "{0.1,3}");  // COPY rows and literals
    // Text items are quoted, with inner quotes and backslashes escaped, while a null item is
    // written as a bare NULL so that it can't be confused with the text "NULL".
    auto texts = pg::encode_param(pg::array_param({pg::Text("a\"b"), pg::Null{}, pg::Text("c\\d,e")}));
    EXPECT_EQ(texts.data, "{\"a\\\"b\",NULL,\"c\\\\d,e\"}");
    EXPECT_EQ(texts.oid, 1009u);
    EXPECT_EQ(pg::encode_param(pg::array_param({})).oid, 0u);  // type from the statement
    EXPECT_EQ(pg::encode_param(pg::array_param({int64_t{1}, 2.5})).data, "{1,2.5}");
    // Integers and floating-point numbers may share an array, but text and numbers may not. The
    // mix is reported as an Unadaptable value here, and the error is thrown only when such a value
    // is encoded.
    EXPECT_TRUE(std::holds_alternative<pg::Unadaptable>(pg::array_param({pg::Text("a"), int64_t{1}})));
    EXPECT_THROW(pg::encode_param(pg::Unadaptable{"dict"}), common::TypeError);
    EXPECT_TRUE(pg::encode_param(pg::Null{}).is_null);
}

TEST(Params, ArrayLiteralsParse) {
    // Reads back what the array encoding writes. A bare NULL becomes an empty optional, while the
    // quoted "NULL" stays a four-letter text. The size is asserted first because the checks below
    // dereference items by index.
    auto items = pg::parse_array_literal("{a,\"b c\",NULL,\"x\\\"y\",\"NULL\"}");
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(*items[1], "b c");
    EXPECT_FALSE(items[2]);
    EXPECT_EQ(*items[3], "x\"y");
    EXPECT_EQ(*items[4], "NULL");
    EXPECT_TRUE(pg::parse_array_literal("{}").empty());
}

TEST(Store, LikePatternEscapesWildcards) {
    // Only the outer percent signs act as wildcards. Without the backslashes the underscore would
    // match any single character and the inner percent sign any run of them, so other file names
    // would match too.
    EXPECT_EQ(common::pg::like_contains_pattern("plan_100%.pdf"), "%plan\\_100\\%.pdf%");
}

TEST(PoolSizing, BoundedByMachine) {
    const double gib = 1073741824.0;
    struct Case {
        int64_t cpus;
        double mem_gib;
        const char *max_setting;
        const char *min_setting;
        int64_t want_min, want_max;
    };
    // Without settings, the rows fit a maximum of 20 per CPU or 20 per GiB, whichever is less, cut
    // to a whole number and capped at 100: 2 CPUs and 1.99 GiB give min(40, 39.8), so 39. The
    // minimum follows the CPU count within 5 to 10. A maximum set by hand may go up to 500, and a
    // maximum below the minimum pulls the minimum down with it, as "3" does.
    const Case cases[] = {
        {1, 1, nullptr, nullptr, 5, 20},     {2, 0.5, nullptr, nullptr, 5, 10},    {4, 8, nullptr, nullptr, 5, 80},
        {16, 64, nullptr, nullptr, 10, 100}, {64, 512, nullptr, nullptr, 10, 100}, {2, 1.99, nullptr, nullptr, 5, 39},
        {64, 512, "1000", nullptr, 10, 500}, {8, 32, nullptr, "50", 8, 100},       {8, 32, "3", nullptr, 3, 3},
        {8, 32, "", nullptr, 8, 100},        {8, 32, " 7 ", nullptr, 7, 7},
    };
    for (const auto &c : cases) {
        st::SystemFacts f{c.cpus, static_cast<uint64_t>(c.mem_gib * gib)};
        // Keeps an unset setting (nullopt) apart from one set to an empty string; the row with ""
        // shows that both lead to the same sizes. Blanks around a number are accepted, as in " 7
        // ".
        auto opt = [](const char *s) { return s ? std::optional<std::string>(s) : std::nullopt; };
        st::PoolSizing s = st::compute_pool_sizing(opt(c.max_setting), opt(c.min_setting), f);
        EXPECT_EQ(s.min_conn, c.want_min) << c.cpus << " " << c.mem_gib;
        EXPECT_EQ(s.max_conn, c.want_max) << c.cpus << " " << c.mem_gib;
    }
    st::SystemFacts f{8, 32ull << 30};
    // A setting that is no whole number is an error and is not replaced by the computed default.
    // An unknown CPU count is an error too, since the sizes are derived from it.
    EXPECT_THROW(st::compute_pool_sizing(std::string("12.5"), std::nullopt, f), common::ValueError);
    EXPECT_THROW(st::compute_pool_sizing(std::string("abc"), std::nullopt, f), common::ValueError);
    EXPECT_THROW(st::compute_pool_sizing(std::nullopt, std::nullopt, st::SystemFacts{std::nullopt, 1}), common::Error);
}

TEST(ModificationDate, PythonFromtimestampIsoformat) {
    // The expected texts are local times, so the zone is pinned to UTC+9, and tzset makes the C
    // library read it again. 1700000000 is 22:13:20 UTC on 14 November, which is 07:13:20 on the
    // 15th in Seoul.
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
    EXPECT_EQ(st::local_isoformat(int64_t{1700000000}), "2023-11-15T07:13:20");
    EXPECT_EQ(st::local_isoformat(1700000000.25), "2023-11-15T07:13:20.250000");
    EXPECT_EQ(st::local_isoformat(0.0000005), "1970-01-01T09:00:00");         // half to even: 0
    EXPECT_EQ(st::local_isoformat(0.0000015), "1970-01-01T09:00:00.000002");  // half to even: 2
    // Before the epoch the fraction still counts forward: -0.5 is second -1 plus 500000
    // microseconds, hence 59.500000 and not a negative fraction.
    EXPECT_EQ(st::local_isoformat(-0.5), "1970-01-01T08:59:59.500000");
    // The fraction rounds up to a full 1000000 microseconds, which has to carry into the seconds.
    // The result is then a whole second, so no fraction is printed.
    EXPECT_EQ(st::local_isoformat(1699999999.9999996), "2023-11-15T07:13:20");
    EXPECT_THROW(st::local_isoformat(1e20), common::ValueError);
    unsetenv("TZ");
    tzset();
}

namespace {

// A connection with no server behind it: open or closed as the test says.
struct FakeConn : pg::Connection {
    explicit FakeConn(int state) : state(state) {}
    // The state is 0 while open, 1 after close() and 2 for a connection the tests present as lost,
    // so a check for 1 proves that close() was called.
    int closed() const override { return state.load(); }
    void close() override { state = 1; }
    void rollback() override {}
    std::atomic<int> state;
};

// Hands out the connections it is given, in order, then fresh open ones.
struct FakePool : pg::KeyedPool {
    std::vector<std::shared_ptr<pg::Connection>> queue;
    std::atomic<int> takes{0}, closed_all{0}, give_backs_with_close{0};
    // Guards the queue, because one test takes from several threads at once. The counters are
    // atomic since give_back and close_all change them without this lock.
    std::mutex mu;
    std::shared_ptr<pg::Connection> take(uint64_t) override {
        std::lock_guard<std::mutex> lk(mu);
        ++takes;
        // An empty queue does not mean an exhausted pool: once the scripted connections are used
        // up, each take succeeds with a new open one.
        if (queue.empty()) return std::make_shared<FakeConn>(0);
        auto c = queue.front();
        queue.erase(queue.begin());
        return c;
    }
    // A returned connection is not queued again, so a later take can't receive it. Only returns
    // that ask for closing are counted.
    void give_back(const std::shared_ptr<pg::Connection> &conn, uint64_t, bool close) override {
        if (close) {
            ++give_backs_with_close;
            conn->close();
        }
    }
    void close_all() override { ++closed_all; }
};

// Supplies the pool manager with doubles for settings, machine facts, pool creation and direct
// connections, and records what was asked of them. The functions from seams() point back to this
// object, so it must outlive the manager; the tests declare it first for that reason.
struct Harness {
    std::vector<std::shared_ptr<FakePool>> created;
    std::atomic<int> connects{0};
    bool fail_creation_after_first = false;
    // Runs on every new pool before the manager sees it, which lets a test script the first pool
    // and leave its replacement healthy.
    std::function<void(FakePool &)> fill = [](FakePool &) {};

    st::PoolManagerSeams seams() {
        st::PoolManagerSeams s;
        s.lookup = [] {
            return docmill::VarLookup([](const std::string &name) -> std::optional<std::string> {
                // Only this name has a value; any other lookup behaves like a setting that was not
                // made.
                if (name == "DB_PASSWORD") return "secret";
                return std::nullopt;
            });
        };
        s.system = [] { return st::SystemFacts{8, 32ull << 30}; };
        s.make_pool = [this](int64_t, int64_t, const pg::ConnParams &) -> st::PoolPtr {
            // The first pool is created normally and each later creation fails, which is how a
            // rebuild that can't reach the server is played.
            if (fail_creation_after_first && !created.empty()) throw common::OperationalError("server down");
            auto p = std::make_shared<FakePool>();
            fill(*p);
            created.push_back(p);
            return p;
        };
        s.connect = [this](const pg::ConnParams &params) -> st::ConnPtr {
            ++connects;
            // Direct connections must be opened without an application_name among their
            // parameters.
            for (const auto &[k, v] : params) EXPECT_NE(k, "application_name");
            return std::make_shared<FakeConn>(0);
        };
        s.env = [](const std::string &) { return std::nullopt; };
        return s;
    }
};

std::shared_ptr<pg::Connection> closed_conn() { return std::make_shared<FakeConn>(2); }

}  // namespace

TEST(PoolManager, ClosedTakesAreDroppedThenThePoolIsRebuiltOnce) {
    Harness h;
    bool first = true;
    // Only the first pool starts with dead connections. The replacement gets an empty queue and so
    // hands out an open connection at its first take.
    h.fill = [&](FakePool &p) {
        if (first) p.queue = {closed_conn(), closed_conn(), closed_conn()};
        first = false;
    };
    st::DBPoolManager m(h.seams());
    m.initialize();
    auto conn = m.get_connection("doc-mill");
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->closed(), 0);
    ASSERT_EQ(h.created.size(), 2u);  // the dead pool and its replacement
    // One call makes three takes from the dead pool, gives each connection back with the request
    // to close it, then closes the pool and takes once from the new one.
    EXPECT_EQ(h.created[0]->takes, 3);
    EXPECT_EQ(h.created[0]->give_backs_with_close, 3);
    EXPECT_EQ(h.created[0]->closed_all, 1);
    EXPECT_EQ(h.created[1]->takes, 1);
    // The tracking table maps a connection's serial to true for a pooled connection and false for
    // a direct one. It is shared by the whole process and outlives the manager, so the test
    // removes its entry.
    EXPECT_EQ(st::connection_tracking().get(conn->serial()), std::optional<bool>(true));
    st::connection_tracking().remove(conn->serial());
}

TEST(PoolManager, FailedRebuildFallsBackToDirectConnectionRecordedAsDirect) {
    Harness h;
    h.fail_creation_after_first = true;
    // All three takes are dead and the rebuild throws, so a direct connection is the only way left
    // to serve the call.
    h.fill = [](FakePool &p) { p.queue = {closed_conn(), closed_conn(), closed_conn()}; };
    st::DBPoolManager m(h.seams());
    m.initialize();
    auto conn = m.get_connection("doc-mill");
    ASSERT_TRUE(conn);
    EXPECT_EQ(h.connects, 1);
    EXPECT_EQ(st::connection_tracking().get(conn->serial()), std::optional<bool>(false));
    // The shared-pool functions keep it recorded as direct, so its return closes it.
    st::connection_tracking().set_pooled_unless_direct(conn->serial());
    EXPECT_EQ(st::connection_tracking().get(conn->serial()), std::optional<bool>(false));
    st::connection_tracking().remove(conn->serial());
    EXPECT_EQ(m.get_or_create_pool("doc-mill"), nullptr);  // the failed name stays null
}

TEST(PoolManager, ConcurrentDeadPoolFindingsRebuildOnlyOnce) {
    Harness h;
    std::atomic<bool> first{true};
    h.fill = [&](FakePool &p) {
        // exchange lets exactly one pool creation see true. Eight threads with three takes each
        // need 24 dead connections, so no thread can draw an open one from the first pool.
        if (first.exchange(false))
            for (int i = 0; i < 24; ++i) p.queue.push_back(closed_conn());
    };
    st::DBPoolManager m(h.seams());
    m.initialize();
    // Creates the pool before the threads start, so that they race over finding it dead and not
    // over its first creation.
    m.get_or_create_pool("doc-mill");
    std::vector<std::thread> threads;
    std::atomic<int> got{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (auto c = m.get_connection("doc-mill")) {
                ++got;
                st::connection_tracking().remove(c->serial());
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(got, 8);
    // The original and a single replacement: threads that find the pool dead after another has
    // replaced it must use the new one and not build a third.
    EXPECT_EQ(h.created.size(), 2u);
    EXPECT_EQ(h.created[0]->closed_all, 1);
}

TEST(PoolManager, NullTakesGiveUpAfterThreeAndCreationFailureIsRemembered) {
    struct NullPool : pg::KeyedPool {
        int takes = 0;
        std::shared_ptr<pg::Connection> take(uint64_t) override {
            ++takes;
            return nullptr;
        }
        void give_back(const std::shared_ptr<pg::Connection> &, uint64_t, bool) override {}
        void close_all() override {}
    };
    Harness h;
    auto seams = h.seams();
    auto pool = std::make_shared<NullPool>();
    // Every creation returns this same pool, so its counter would also show the takes after a
    // rebuild. A count of three therefore means that null takes end the call without one.
    seams.make_pool = [&](int64_t, int64_t, const pg::ConnParams &) -> st::PoolPtr { return pool; };
    st::DBPoolManager m(seams);
    m.initialize();
    EXPECT_EQ(m.get_connection(), nullptr);
    EXPECT_EQ(pool->takes, 3);
    // A call without a pool name is filed under "default".
    EXPECT_EQ(m.pools().front().first, "default");

    Harness failing;
    auto s2 = failing.seams();
    int attempts = 0;
    s2.make_pool = [&](int64_t, int64_t, const pg::ConnParams &) -> st::PoolPtr {
        ++attempts;
        throw common::OperationalError("refused");
    };
    st::DBPoolManager m2(s2);
    m2.initialize();
    // When the pool can't be created the caller gets null and not a direct connection. The failure
    // is kept under the name, so the second call makes no new attempt and the count stays at 1.
    EXPECT_EQ(m2.get_connection("x"), nullptr);
    EXPECT_EQ(m2.get_connection("x"), nullptr);
    EXPECT_EQ(attempts, 1);
}

TEST(StoreConnection, TestFailuresRetryThenOpenDirect) {
    // Each take is open but its test fails as a lost connection: three tries,
    // none given back for reuse, then a direct connection recorded as direct.
    struct BrokenConn : FakeConn {
        BrokenConn() : FakeConn(0) {}
        pg::Result execute_plain(std::string_view) override {
            // The state changes before the throw, so whoever catches the error also finds the
            // connection closed, as after a real loss.
            state = 2;
            throw common::OperationalError("server closed the connection unexpectedly");
        }
    };
    struct BrokenPool : FakePool {
        std::shared_ptr<pg::Connection> take(uint64_t) override {
            ++takes;
            return std::make_shared<BrokenConn>();
        }
    };
    auto pool = std::make_shared<BrokenPool>();
    std::atomic<int> direct{0};
    st::PostgreSQLWrapperSeams seams;
    seams.connect = [&](const pg::ConnParams &) -> st::ConnPtr {
        ++direct;
        return std::make_shared<FakeConn>(0);
    };
    st::PostgreSQLWrapper w(pool, seams);
    auto conn = w.get_connection();
    EXPECT_EQ(pool->takes, 3);
    EXPECT_EQ(direct, 1);
    EXPECT_EQ(st::connection_tracking().get(conn->serial()), std::optional<bool>(false));
    // The entry says direct, so the return closes the connection instead of handing it to the
    // pool, and also removes the entry. This test therefore needs no cleanup of its own.
    w.return_connection(conn);
    EXPECT_EQ(conn->closed(), 1);
    EXPECT_FALSE(st::connection_tracking().get(conn->serial()));
}

// ---- one budget per call ------------------------------------------------------

TEST(CallScope, TimeOutsEndTheEnclosingCallsLostConnectionsOnlyTheirOwn) {
    pg::CallScope::record("outside any call", true);  // no budget, nothing kept
    EXPECT_FALSE(pg::CallScope::failure());
    {
        // Scopes nest within a thread: this one stands for a whole run and the inner ones for its
        // files. The second argument of record tells a time-out (true), which also ends the
        // enclosing scopes, from a lost connection (false), which ends with its own scope.
        pg::CallScope run;
        {
            pg::CallScope file;
            pg::CallScope::record("server closed the connection unexpectedly", false);
            pg::CallScope::record("a later failure", false);
            // The first failure is kept and later ones don't replace it, so the reported cause is
            // the one that started the trouble.
            EXPECT_EQ(pg::CallScope::failure(), "server closed the connection unexpectedly");
            EXPECT_THROW(pg::CallScope::check(), common::OperationalError);
        }
        // The next file of the run connects again.
        EXPECT_FALSE(pg::CallScope::failure());
        EXPECT_NO_THROW(pg::CallScope::check());
        {
            pg::CallScope file;
            pg::CallScope::record("no answer from the server", true);
        }
        EXPECT_EQ(pg::CallScope::failure(), "no answer from the server");
        {
            // A scope opened after the time-out starts out with the enclosing failure, so the next
            // file does not wait for the same silent server again.
            pg::CallScope next_file;
            EXPECT_EQ(pg::CallScope::failure(), "no answer from the server");
        }
        // Another thread's calls have budgets of their own.
        std::optional<std::string> seen = "unset";
        std::thread([&] {
            pg::CallScope other;
            seen = pg::CallScope::failure();
        }).join();
        EXPECT_FALSE(seen);
    }
    // The time-out went no further than the outermost scope, and nothing stays behind on the
    // thread once that has ended.
    EXPECT_FALSE(pg::CallScope::failure());
}

TEST(CallScope, AServerThatNeverAnswersCostsACallOneConnectWait) {
    // A listener that completes the handshake (the kernel does) and never answers.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the kernel picks a free one, and getsockname reads it back for
    // the connection parameters.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 16), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
    // The source of the limits is shared by the process, so it is reset with an empty function at
    // the end; otherwise later tests would run with this one-second limit.
    pg::set_wait_limits_source([] {
        pg::WaitLimits limits;
        limits.connect_wait_ms = 1000;
        return limits;
    });
    // The keywords ask for 10 s: the limit lowers it (libpq waits at least 2 s).
    const pg::ConnParams params = {{"host", "127.0.0.1"},
                                   {"port", std::to_string(ntohs(addr.sin_port))},
                                   {"dbname", "none"},
                                   {"user", "none"},
                                   {"connect_timeout", "10"}};
    using Clock = std::chrono::steady_clock;
    {
        pg::CallScope call;
        auto t0 = Clock::now();
        EXPECT_THROW(pg::Connection::open(params), common::OperationalError);
        // Eight seconds lies between the roughly two seconds that the lowered limit allows and the
        // ten that the parameters ask for, so passing shows that the limit was applied.
        EXPECT_LT(Clock::now() - t0, std::chrono::seconds(8));
        ASSERT_TRUE(pg::CallScope::failure());
        EXPECT_NE(pg::CallScope::failure()->find("timeout expired"), std::string::npos);
        // The call's later attempts, retries and fallbacks fail at once.
        auto t1 = Clock::now();
        // The recorded time-out makes these attempts throw without waiting. Three real waits of at
        // least two seconds each would go far beyond the half second allowed.
        for (int i = 0; i < 3; ++i) EXPECT_THROW(pg::Connection::open(params), common::OperationalError);
        EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(500));
    }
    pg::set_wait_limits_source({});
    ::close(listener);
}

// Every writer's rows go through one INSERT: its columns in the table's order,
// the image vector's column only with an image vector, a conflict rule per writer.
TEST(EmbeddingRows, OneInsertForEveryWriter) {
    // Leaves the image vector unset unless asked for, since its presence decides whether the
    // statement has that column.
    auto row = [](const std::string &id, bool image) {
        st::EmbeddingRow r;
        r.doc_id = pg::Text(id);
        r.filename = pg::Text("a.txt");
        r.chunk_index = int64_t{1};
        r.chunk_text = pg::Text("text");
        r.embedding = std::vector<double>{0.5};
        if (image) r.image_embedding = std::vector<double>{0.25};
        r.user_id = pg::Text("alice");
        r.source = pg::Text("/docs/a.txt");
        r.modification_date = pg::Null{};
        r.metadata = pg::Json{"{}"};
        return r;
    };
    struct Case {
        st::RowConflict conflict;
        bool image;
        // Wraps the INSERT in a WITH clause and appends one more parameter, the number of rows.
        bool every_row;
        size_t rows;
        bool replaces, only_own;
    };
    const Case cases[] = {
        {st::RowConflict::FAIL, false, false, 1, false, false},
        {st::RowConflict::FAIL, true, false, 1, false, false},
        {st::RowConflict::REPLACE, false, false, 1, true, false},
        {st::RowConflict::REPLACE, true, false, 1, true, false},
        {st::RowConflict::REPLACE_OWN, false, true, 3, true, true},
        {st::RowConflict::REPLACE_OWN, true, false, 2, true, true},
    };
    for (const auto &c : cases) {
        std::vector<st::EmbeddingRow> rows;
        for (size_t k = 0; k < c.rows; ++k) rows.push_back(row("d" + std::to_string(k), c.image));
        const pg::Statement s = st::insert_rows_statement(rows, c.conflict, c.every_row);
        const std::string where = s.sql.substr(0, 40) + " rows=" + std::to_string(c.rows);
        // Nine columns, or ten with the image vector. Three rows without it and with every_row set
        // give 3 * 9 + 1 = 28 parameters.
        const size_t per_row = c.image ? 10 : 9;
        ASSERT_EQ(s.params.size(), per_row * c.rows + (c.every_row ? 1 : 0)) << where;
        // The conversion throws when placeholders and values differ in number, so this checks that
        // the SQL text and the parameter list were built in step.
        EXPECT_NO_THROW(pg::convert_placeholders(s.sql, s.params.size())) << where;
        EXPECT_EQ(s.sql.find("image_embedding") != std::string::npos, c.image) << where;
        EXPECT_EQ(s.sql.find("ON CONFLICT (doc_id, chunk_index) DO UPDATE") != std::string::npos, c.replaces) << where;
        // IS NOT DISTINCT FROM treats two null user ids as equal. A plain equals sign would yield
        // null for them, and the conflicting row would not be updated.
        EXPECT_EQ(s.sql.find("document_embeddings.user_id IS NOT DISTINCT FROM EXCLUDED.user_id") != std::string::npos,
                  c.only_own)
            << where;
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(s.sql.rfind("WITH written AS (", 0) == 0, c.every_row) << where;
        for (size_t k = 0; k < c.rows; ++k) {
            EXPECT_EQ(std::get<pg::Text>(s.params[k * per_row]), "d" + std::to_string(k)) << where;
            // The user id is fourth from the end in both layouts, index 5 of 9 or 6 of 10, so
            // counting from the end is unaffected by the image column.
            EXPECT_EQ(std::get<pg::Text>(s.params[k * per_row + per_row - 4]), "alice") << where;
            EXPECT_TRUE(std::holds_alternative<pg::Json>(s.params[k * per_row + per_row - 1])) << where;
            if (c.image) EXPECT_EQ(std::get<std::vector<double>>(s.params[k * per_row + 5]).front(), 0.25) << where;
        }
        if (c.every_row) EXPECT_EQ(std::get<int64_t>(s.params.back()), static_cast<int64_t>(c.rows)) << where;
    }
    // The statement as the table's writers have always sent it.
    EXPECT_EQ(st::insert_rows_statement({row("a", true)}, st::RowConflict::REPLACE).sql,
              "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, image_embedding, "
              "user_id, source, modification_date, metadata) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s) "
              "ON CONFLICT (doc_id, chunk_index) DO UPDATE SET filename = EXCLUDED.filename, chunk_text = "
              "EXCLUDED.chunk_text, embedding = EXCLUDED.embedding, image_embedding = EXCLUDED.image_embedding, "
              "user_id = EXCLUDED.user_id, source = EXCLUDED.source, modification_date = EXCLUDED.modification_date, "
              "metadata = EXCLUDED.metadata");
    EXPECT_EQ(st::insert_rows_statement({row("a", false), row("b", false)}, st::RowConflict::FAIL).sql,
              "INSERT INTO document_embeddings (doc_id, filename, chunk_index, chunk_text, embedding, user_id, source, "
              "modification_date, metadata) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s), "
              "(%s, %s, %s, %s, %s, %s, %s, %s, %s)");
    EXPECT_THROW(st::insert_rows_statement({}, st::RowConflict::FAIL), common::ValueError);
    // One column list serves all rows, so rows with and without an image vector can't share a
    // statement. An empty list is refused as well, as it would leave VALUES with nothing after it.
    EXPECT_THROW(st::insert_rows_statement({row("a", false), row("b", true)}, st::RowConflict::FAIL),
                 common::ValueError);
}

// The file check before a commit, after each thing that may happen to the
// file between its reading and the check, with the file held open and with
// no descriptor left to hold it.
TEST(ReadFileCheck, TellsTheFileReadFromAnyOther) {
    // mkdtemp writes the generated name into its argument, so this must be a writable array and
    // not a pointer to a literal.
    char folder_template[] = "/tmp/read-file-check-XXXXXX";
    ASSERT_NE(::mkdtemp(folder_template), nullptr);
    const std::string folder = folder_template, path = folder + "/doc.txt";
    // Opening with "w" empties an existing file but keeps its inode, so writing to a path that
    // exists changes the content and not the file's identity.
    auto write = [](const std::string &p, const char *text) {
        FILE *f = std::fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    };
    struct Case {
        const char *what;
        std::function<void()> event;
        bool in_place, in_place_unheld;  // a file not held is refused once written
    };
    const std::vector<Case> cases = {
        {"nothing", [] {}, true, true},
        {"written in place", [&] { write(path, "more text"); }, true, false},
        {"removed", [&] { ::unlink(path.c_str()); }, false, false},
        {"removed and made again",
         [&] {
             ::unlink(path.c_str());
             // The new file has the old path but is another file. While the old one is held open
             // its inode number can't be reused, so the two can be told apart by it.
             write(path, "other text");
         },
         false, false},
        {"replaced by a save",
         [&] {
             // The rename puts a different inode under the old path in one step, so the path
             // exists throughout and its mere presence proves nothing.
             write(folder + "/.save", "saved");
             ::rename((folder + "/.save").c_str(), path.c_str());
         },
         false, false},
        {"set aside", [&] { ::rename(path.c_str(), (folder + "/.aside").c_str()); }, false, false},
    };
    for (const bool held : {true, false}) {
        for (const Case &c : cases) {
            write(path, "text");
            // Declared inside the loop so that a held file is released before the next case
            // begins.
            st::ReadFile read;
            if (held) {
                read = st::read_file_identity(path);
            } else {
                // No descriptor left: the lowest free one is the limit.
                struct rlimit saved {};
                ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
                // dup returns the lowest free descriptor. With 0 to 2 open it gives 3, and a limit
                // of 3 then forbids any new descriptor, because all those below are taken.
                const int lowest = ::dup(0);
                ::close(lowest);
                struct rlimit low = saved;
                low.rlim_cur = static_cast<rlim_t>(lowest);
                ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
                // The file must still be found although it can't be held. The old limit is
                // restored right afterwards, before the checks and the event, which need
                // descriptors again.
                read = st::read_file_identity(path);
                ::setrlimit(RLIMIT_NOFILE, &saved);
            }
            ASSERT_TRUE(read.found) << c.what;
            EXPECT_EQ(read.held != nullptr, held) << c.what;
            c.event();
            // Without a held descriptor the check is stricter: a file written in place is accepted
            // when held and refused when not, while an untouched file passes both ways.
            EXPECT_EQ(st::file_in_place(read), held ? c.in_place : c.in_place_unheld)
                << c.what << (held ? " (held)" : " (not held)");
            ::unlink(path.c_str());
            ::unlink((folder + "/.aside").c_str());
        }
    }
    ::rmdir(folder.c_str());
}
