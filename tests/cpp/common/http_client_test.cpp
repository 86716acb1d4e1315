/*
 * Runs the HTTP client against a real socket on the loopback address. A test builds a
 * LoopbackServer, makes a Request with get() on an address from url(), changes the fields under
 * test and passes it to fetch() or Client::perform(). The server's thread reads the request whole
 * and picks its answer by path, so a test chooses the behaviour it wants through the URL. The stop
 * flag, guarded by a mutex, is how the destructor ends that thread. The tests of a refused
 * connection and of bad requests need no server.
 */
#include "common/http/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using common::http::Request;
using common::http::Response;

namespace {

// A loopback HTTP/1.1 server on its own thread, one connection at a time,
// answering by path:
//   /echo         200, body "<method>|<X-Token>|<request body>", header X-Reply
//   /missing      404 "nope"
//   /bytes/N      N bytes with a Content-Length
//   /chunked/N    N bytes chunked, no length announced
//   /stall        announces 10 bytes, sends 2, then waits until the test ends
//   /chain/K      302 to /chain/K-1 ... /chain/0 answers "end"
//   /loop         302 to itself
class LoopbackServer {
  public:
    LoopbackServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed sin_port asks the kernel for any free port, so test programs running together
        // do not collide; getsockname below writes the chosen one back into addr.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Listening starts before the thread does: a test may connect as soon as the constructor
        // returns, and the kernel queues the connection until serve() accepts it.
        if (::bind(listener_, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            throw std::runtime_error("loopback server cannot listen");
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters. The flag is set under the mutex so that a /stall answer cannot miss it
    // between its check and its wait; notify_all ends that wait, and the poll loops see the flag
    // within about 50 ms. The listener is closed only after the join, as the thread still polls it
    // until then.
    ~LoopbackServer() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        ::close(listener_);
    }

    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  private:
    bool stopping() {
        std::lock_guard<std::mutex> lk(mu_);
        return stop_;
    }

    // Waits for `fd` to be readable, giving up when the server stops.
    bool readable(int fd) {
        // The short poll lets the loop look at the flag again, so a silent peer cannot hold up the
        // destructor's join. A hang-up also makes poll return above 0; the recv that follows then
        // reports it.
        while (!stopping()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    // A connection is answered to its end before the next is accepted, so a second client waits in
    // the listen queue while a stalled one is being served.
    void serve() {
        while (readable(listener_)) {
            int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            handle(fd);
            ::close(fd);
        }
    }

    // Returning early, when the peer closes or the server stops, drops the connection without an
    // answer; serve() closes the descriptor in either case.
    void handle(int fd) {
        std::string in;
        char buf[4096];
        size_t head_end;
        // The head may arrive in pieces, even split inside the blank line, so the whole buffer is
        // searched again after each recv.
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            if (!readable(fd)) return;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            in.append(buf, static_cast<size_t>(n));
        }
        std::string head = in.substr(0, head_end);
        // The recv that completed the head may have brought some of the body too. Those bytes
        // count towards Content-Length: for "a=1&b=2" the loop below runs only while fewer than 7
        // are here.
        std::string body = in.substr(head_end + 4);
        size_t want =
            header_value(head, "content-length").empty() ? 0 : std::stoul(header_value(head, "content-length"));
        while (body.size() < want) {
            if (!readable(fd)) return;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return;
            body.append(buf, static_cast<size_t>(n));
        }
        // Only the first two words of the request line are taken: "POST /echo HTTP/1.1" gives
        // "POST" and "/echo".
        std::istringstream first(head);
        std::string method, path;
        first >> method >> path;

        if (path == "/echo") {
            reply(fd, "200 OK", "X-Reply: yes\r\n", method + "|" + header_value(head, "x-token") + "|" + body);
        } else if (path == "/missing") {
            reply(fd, "404 Not Found", "", "nope");
        } else if (path.rfind("/bytes/", 0) == 0) {
            // 7 is the length of "/bytes/", so "/bytes/1000" answers 1000 times 'x'.
            reply(fd, "200 OK", "", std::string(std::stoul(path.substr(7)), 'x'));
        } else if (path.rfind("/chunked/", 0) == 0) {
            size_t n = std::stoul(path.substr(9));
            std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
            // Chunk sizes are written in hexadecimal, as the chunked coding requires: n = 250 goes
            // out as 64, 64 and 32 (100, 100 and 50 bytes). The chunk of size 0 sent last ends the
            // body; for n = 0 it is the only one.
            for (size_t sent = 0; sent < n; sent += 100) {
                size_t k = std::min<size_t>(100, n - sent);
                std::ostringstream size;
                size << std::hex << k;
                out += size.str() + "\r\n" + std::string(k, 'x') + "\r\n";
            }
            send_all(fd, out + "0\r\n\r\n");
        } else if (path == "/stall") {
            send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nxx");
            std::unique_lock<std::mutex> lk(mu_);
            // The connection stays open meanwhile, so the client meets silence and not a close.
            // The 20 seconds outlast the 8 that the time-out test allows.
            cv_.wait_for(lk, std::chrono::seconds(20), [this] { return stop_; });
        } else if (path.rfind("/chain/", 0) == 0) {
            // K is the number of redirects before "end": /chain/3 leads to 2, 1 and 0. Location
            // holds a path only, which the client must resolve against the address it asked.
            int k = std::stoi(path.substr(7));
            if (k == 0)
                reply(fd, "200 OK", "", "end");
            else
                reply(fd, "302 Found", "Location: /chain/" + std::to_string(k - 1) + "\r\n", "");
        } else if (path == "/loop") {
            reply(fd, "302 Found", "Location: /loop\r\n", "");
        } else {
            reply(fd, "500 Internal Server Error", "", "");
        }
    }

    // `name` must be in lower case, as only the key found in the head is folded. The first match
    // wins, and an absent header gives an empty string. A request line such as "GET /echo
    // HTTP/1.1" has no colon and is passed over.
    static std::string header_value(const std::string &head, const std::string &name) {
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = line.substr(0, colon);
            for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (key == name) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
        return "";
    }

    // `headers` is empty or made of whole lines, each with its own line break, because the blank
    // line ending the head is added straight after it.
    static void reply(int fd, const std::string &status, const std::string &headers, const std::string &body) {
        send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n" + headers + "\r\n" + body);
    }

    // send may take only part of the data, hence the loop. A client may close before the answer is
    // through; MSG_NOSIGNAL turns that into an error return, where SIGPIPE would end the whole
    // test program.
    static void send_all(int fd, const std::string &data) {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    // Guarded by mu_; goes from false to true once, in the destructor.
    bool stop_ = false;
    std::thread thread_;
};

// Both time-outs are set here because the client refuses a request where either is zero; they also
// keep a failing test from hanging.
Request get(const std::string &url) {
    Request r;
    r.url = url;
    r.connect_timeout_ms = 2000;
    r.total_timeout_ms = 10000;
    return r;
}

// Sorted, as a directory is listed in no set order and the tests compare with a fixed list.
std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A missing file also reads as empty, so a test of an empty download must check the file's name as
// well.
std::string read_file(const fs::path &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The process id keeps programs running together apart, the clock keeps apart the directories made
// within one.
struct TempDir {
    fs::path path =
        fs::temp_directory_path() / ("http_client_test-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    TempDir() { fs::create_directories(path); }
    ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(HttpClient, AnswersCarryStatusHeadersAndBody) {
    LoopbackServer server;
    struct Case {
        std::string method, path, body;
        long status;
        std::string expected_body;
    };
    // The order helps to show state carried over between requests: an empty POST follows one with
    // a body, and a GET that must return its body follows the HEAD.
    const Case cases[] = {
        {"GET", "/echo", "", 200, "GET|t-1|"},       {"POST", "/echo", "a=1&b=2", 200, "POST|t-1|a=1&b=2"},
        {"POST", "/echo", "", 200, "POST|t-1|"},     {"PUT", "/echo", "{\"k\": 1}", 200, "PUT|t-1|{\"k\": 1}"},
        {"DELETE", "/echo", "", 200, "DELETE|t-1|"}, {"HEAD", "/echo", "", 200, ""},
        {"GET", "/missing", "", 404, "nope"},  // an answer, not an error
    };
    common::http::Client client;  // one client, connections reused or not, across methods
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Request r = get(server.url(c.path));
        r.method = c.method;
        r.body = c.body;
        r.headers = {{"X-Token", "t-1"}};
        Response a = client.perform(r);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.expected_body);
        if (c.path == "/echo") {
            // The server sends "X-Reply"; asking for "X-REPLY" checks that case does not matter in
            // header names.
            EXPECT_EQ(a.header("X-REPLY").value_or("(none)"), "yes");
        }
    }
}

TEST(HttpClient, BodyPastTheCapIsAnErrorAndNothingIsKept) {
    LoopbackServer server;
    TempDir tmp;
    struct Case {
        std::string path;
        size_t cap;
        bool fits;
    };
    // The cap is inclusive: 1000 bytes pass a cap of 1000 and fail one of 999. /bytes announces
    // its length up front, while /chunked does not, so there the client can only find the excess
    // by counting what arrives.
    const Case cases[] = {
        {"/bytes/1000", 1000, true},   {"/bytes/1000", 999, false},      {"/chunked/1000", 1000, true},
        {"/chunked/1000", 999, false}, {"/chunked/50000", 20000, false}, {"/bytes/0", 0, true},
    };
    for (const auto &c : cases) {
        for (bool to_file : {false, true}) {
            SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap) + (to_file ? " to a file" : " in memory"));
            Request r = get(server.url(c.path));
            r.max_body_bytes = c.cap;
            const fs::path dest = tmp.path / "out.bin";
            if (to_file) r.download_to = dest.string();
            if (c.fits) {
                Response a = common::http::fetch(r);
                size_t n = std::stoul(c.path.substr(c.path.rfind('/') + 1));
                EXPECT_EQ(to_file ? read_file(dest) : a.body, std::string(n, 'x'));
                if (to_file) {
                    EXPECT_TRUE(a.body.empty());
                }
            } else {
                EXPECT_THROW(common::http::fetch(r), common::http::BodyTooLargeError);
            }
            // A file only for a whole answer, and no temporary left beside it.
            EXPECT_EQ(names_in(tmp.path),
                      (to_file && c.fits ? std::vector<std::string>{"out.bin"} : std::vector<std::string>{}));
            // Clears the way for the next case's look at the directory; removing a file that was
            // never made is not an error here.
            fs::remove(dest);
        }
    }
    // A HEAD answer announces a length it does not send: no cap to pass.
    Request head = get(server.url("/bytes/1000"));
    head.method = "HEAD";
    head.max_body_bytes = 10;
    EXPECT_EQ(common::http::fetch(head).status, 200);
}

// A 404 is returned, not thrown, but its body must not end up under the name meant for the
// download.
TEST(HttpClient, DownloadOfAnErrorAnswerLeavesNoFile) {
    LoopbackServer server;
    TempDir tmp;
    Request r = get(server.url("/missing"));
    r.download_to = (tmp.path / "out.bin").string();
    EXPECT_EQ(common::http::fetch(r).status, 404);
    EXPECT_TRUE(names_in(tmp.path).empty());
}

TEST(HttpClient, StalledServerEndsInATimeout) {
    struct Case {
        const char *name;
        long total_ms, stall_rate, stall_seconds;
    };
    // Each case leaves one limit to end the wait. In the first the total of 300 ms does it, with
    // the stall fields at zero; in the second the total is 60 s, so only the guard, 100 bytes per
    // second over 1 s, can end it inside the 8 s checked below.
    const Case cases[] = {
        {"total time-out", 300, 0, 0},
        {"stall guard", 60000, 100, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;  // its own, as the stalled connection holds it
        Request r = get(server.url("/stall"));
        r.total_timeout_ms = c.total_ms;
        r.stall_bytes_per_second = c.stall_rate;
        r.stall_seconds = c.stall_seconds;
        auto start = std::chrono::steady_clock::now();
        EXPECT_THROW(common::http::fetch(r), common::TimeoutError);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    }
}

TEST(HttpClient, RefusedConnectionIsAnOSErrorNotATimeout) {
    int port;
    {  // a port nobody listens on
        // Binding finds a free port, and closing the socket without ever listening leaves
        // connections to it refused.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), len), 0);
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
        ::close(fd);
    }
    Request r = get("http://127.0.0.1:" + std::to_string(port) + "/x?key=secret");
    // Handlers are tried in order: TimeoutError stands first so that a time-out fails the test
    // even if it is also a kind of OSError.
    try {
        common::http::fetch(r);
        FAIL() << "no error";
    } catch (const common::TimeoutError &e) {
        FAIL() << "a refusal reported as a time-out: " << e.what();
    } catch (const common::OSError &e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("cannot connect"), std::string::npos) << what;
        EXPECT_NE(what.find("/x"), std::string::npos) << what;
        EXPECT_EQ(what.find("secret"), std::string::npos) << what;  // the query stays out of messages
    }
}

TEST(HttpClient, RedirectsAreFollowedUpToTheLimit) {
    LoopbackServer server;
    struct Case {
        std::string path;
        int max_redirects;
        long status;  // 0: too many redirects
    };
    // The limit counts redirects followed: /chain/3 needs three, so 3 reaches "end" and 2 throws.
    // /loop would never end without a limit.
    const Case cases[] = {
        {"/chain/3", 3, 200},
        {"/chain/3", 2, 0},
        {"/loop", 5, 0},
        {"/chain/1", 0, 302},  // not followed: the redirect is the answer
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " limit " + std::to_string(c.max_redirects));
        Request r = get(server.url(c.path));
        r.max_redirects = c.max_redirects;
        if (c.status == 0) {
            EXPECT_THROW(common::http::fetch(r), common::OSError);
            continue;
        }
        Response a = common::http::fetch(r);
        EXPECT_EQ(a.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(a.body, "end");
        }
        if (c.status == 302) {
            // The Location comes back as the server sent it, not resolved to a full address.
            EXPECT_EQ(a.header("location").value_or(""), "/chain/0");
        }
    }
}

TEST(HttpClient, BadRequestsAreRefusedBeforeAnythingIsSent) {
    struct Case {
        const char *name;
        void (*spoil)(Request &);
    };
    // Each case spoils one thing in a request that is otherwise well formed, so the refusal has a
    // single cause. Expecting ValueError tells the check of the request apart from a failed
    // connection, which is an OSError.
    const Case cases[] = {
        {"file scheme", [](Request &r) { r.url = "file:///etc/passwd"; }},
        {"ftp scheme", [](Request &r) { r.url = "ftp://127.0.0.1/x"; }},
        {"line break in URL", [](Request &r) { r.url += "\r\nX-Evil: 1"; }},
        {"lower-case method", [](Request &r) { r.method = "get"; }},
        {"method with a space", [](Request &r) { r.method = "GET /x"; }},
        {"colon in header name",
         [](Request &r) {
             r.headers = {{"X-A:b", "c"}};
         }},
        {"line break in header value",
         [](Request &r) {
             // Sent as it stands, the line break would end this header and make the rest of the
             // value a header of its own.
             r.headers = {{"X-A", "b\r\nX-Evil: 1"}};
         }},
        {"no total time-out", [](Request &r) { r.total_timeout_ms = 0; }},
        {"no connect time-out", [](Request &r) { r.connect_timeout_ms = 0; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Request r = get("http://127.0.0.1:9/x");
        c.spoil(r);
        EXPECT_THROW(common::http::fetch(r), common::ValueError);
    }
}
