/*
 * Runs a Redis client against a real redis-server process started for this test program. The
 * global environment picks a port, spawns the server and waits until a client can connect; the
 * tests then build their endpoints from the shared static port, so an endpoint is useful only once
 * that setup has run. The tests cover binary data, separate databases, error kinds, timeouts and
 * the per-thread client.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/redis/client.hpp"

extern char **environ;

namespace {

using common::redis::Client;
using common::redis::Endpoint;

// Binding with port 0 makes the kernel choose an unused port, which getsockname then reads back.
// The socket is closed before returning, so the number is not reserved.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// A private redis-server on a free loopback port for the test program.
class RedisServer : public testing::Environment {
  public:
    void SetUp() override {
        port = free_port();
        dir = std::filesystem::temp_directory_path() / ("redis-client-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::string port_text = std::to_string(port), dir_text = dir.string();
        std::vector<std::string> args = {"redis-server", "--port", port_text, "--bind",       "127.0.0.1", "--dir",
                                         dir_text,       "--save", "",        "--appendonly", "no"};
        std::vector<char *> argv;
        // The pointers refer to the strings inside args, so args must stay alive and unchanged
        // until the spawn call.
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
        // posix_spawnp returns the error number itself, so zero means the child was created, not
        // that the server is ready.
        int rc = ::posix_spawnp(&pid, "redis-server", &quiet, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&quiet);
        ASSERT_EQ(rc, 0);
        Endpoint e;
        e.port = port;
        // Connecting is the readiness check: up to 200 tries with 25 ms pauses, about 5 seconds of
        // waiting in total.
        for (int i = 0; i < 200; ++i) {
            try {
                Client c(e);
                return;
            } catch (const common::redis::ConnectionError &) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        FAIL() << "redis-server did not start";
    }
    void TearDown() override {
        // pid starts at -1, and kill with -1 would signal every process it is allowed to. Waiting
        // for the exit also keeps the server from using dir while it is removed.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        std::filesystem::remove_all(dir);
    }
    static inline int port = 0;
    pid_t pid = -1;
    std::filesystem::path dir;
};

// Registered during static initialisation, before main runs; googletest takes ownership and
// deletes the object.
testing::Environment *const server = testing::AddGlobalTestEnvironment(new RedisServer);

Endpoint endpoint(int db = 0) {
    Endpoint e;
    e.port = RedisServer::port;
    e.db = db;
    return e;
}

TEST(RedisClient, ArgvIsBinarySafeAndDatabasesAreApart) {
    Client one(endpoint(1)), two(endpoint(2));
    // The explicit length keeps the bytes after the embedded NUL; without it the key would end
    // after 15 bytes. The 20 bytes include the literal's own terminator.
    const std::string key = std::string("k with spaces\r\n\0end", 20);
    const std::string value = std::string("v \"quoted\" \0 \xff", 15);
    EXPECT_EQ(one.command({"SET", key, value}).str, "OK");
    auto got = one.command({"GET", key});
    EXPECT_EQ(got.type, common::redis::Reply::Type::STRING);
    EXPECT_EQ(got.str, value);
    EXPECT_TRUE(two.command({"GET", key}).is_nil());
    EXPECT_EQ(one.command({"DEL", key}).integer, 1);
    auto keys = one.command({"KEYS", "*"});
    EXPECT_EQ(keys.type, common::redis::Reply::Type::ARRAY);
}

TEST(RedisClient, ErrorsByKind) {
    Client c(endpoint());
    c.command({"SET", "text", "x"});
    EXPECT_THROW(c.command({"HGETALL", "text"}), common::redis::ResponseError);
    EXPECT_TRUE(c.usable());  // an error reply leaves the connection usable

    Endpoint closed;
    closed.port = free_port();
    try {
        Client none(closed);
        FAIL() << "connected to a closed port";
    } catch (const common::redis::ConnectionError &e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(closed.port)), std::string::npos);
    }

    Endpoint slow = endpoint();
    slow.command_timeout = std::chrono::milliseconds(200);
    Client waiting(slow);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(waiting.command({"BLPOP", "never-filled", "5"}), common::redis::ConnectionError);
    // The server would end BLPOP after 5 seconds, so finishing within 3 shows that the 200 ms
    // client timeout fired.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // A late reply could be mistaken for the next command's answer, so the client must refuse
    // further commands after a timeout.
    EXPECT_FALSE(waiting.usable());
    EXPECT_THROW(waiting.command({"PING"}), common::redis::ConnectionError);
}

TEST(RedisClient, ThreadClientIsKeptAndRemade) {
    Client &first = common::redis::thread_client(endpoint(3));
    Client &again = common::redis::thread_client(endpoint(3));
    EXPECT_EQ(&first, &again);
    EXPECT_EQ(again.endpoint().db, 3);
    Client &other = common::redis::thread_client(endpoint(4));
    EXPECT_EQ(other.endpoint().db, 4);
    common::redis::drop_thread_client();
}

}  // namespace
