/*
 * Runs one HTTP request at a time through a libcurl easy handle and returns the status, headers
 * and body, or streams the body to a file. The request is checked first, then turned into curl
 * options; during the transfer two callbacks fill a Transfer record on the stack of perform(), and
 * on failure that record and curl's code together decide which exception is thrown. The handle
 * outlives each request so that connections can be reused, while all per-request state is set
 * afresh.
 */
#include "common/http/http_client.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

namespace common::http {
namespace {

// Redirect chains and header floods are bounded like bodies are.
constexpr std::size_t MAX_HEADER_BYTES = 1u << 20;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII only, so the locale has no say and other bytes pass unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `s` is lowered, so `prefix` must be given in lower case: "HTTP/" would match nothing that
// has letters there.
bool starts_with_nocase(const std::string &s, const char *prefix) {
    size_t n = std::strlen(prefix);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (lower(s[i]) != prefix[i]) return false;
    return true;
}

// The URL for messages: no user info (may hold a password), no query or
// fragment (may hold a key).
std::string shown_url(const std::string &url) {
    std::string u = url.substr(0, url.find_first_of("?#"));
    size_t start = u.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t end = u.find('/', start);
    // Searching backwards from the end of the host part finds the last '@' there, so a password
    // that itself holds an '@' is removed whole, and one in the path is left alone.
    size_t at = u.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start) u.erase(start, at + 1 - start);
    return u;
}

// The length is given because the set contains a NUL, which would end a plain C string.
bool has_line_break(const std::string &s) { return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

void check(const Request &r) {
    if (!starts_with_nocase(r.url, "http://") && !starts_with_nocase(r.url, "https://"))
        throw common::ValueError("not an http(s) URL: " + shown_url(r.url));
    if (has_line_break(r.url)) throw common::ValueError("line break in URL: " + shown_url(r.url));
    if (r.method.empty() || r.method.size() > 16) throw common::ValueError("bad HTTP method: " + r.method);
    // Upper case only: perform() compares the method exactly with "GET", "HEAD" and "POST".
    for (char c : r.method)
        if (c < 'A' || c > 'Z') throw common::ValueError("bad HTTP method: " + r.method);
    for (const auto &[name, value] : r.headers) {
        if (name.empty() || name.find_first_of(std::string(": \t\r\n\0", 6)) != std::string::npos)
            throw common::ValueError("bad HTTP header name: " + name);
        if (has_line_break(value)) throw common::ValueError("line break in HTTP header " + name);
    }
    // Zero is refused too, since libcurl reads it as its own default or as no limit at all.
    if (r.connect_timeout_ms <= 0 || r.total_timeout_ms <= 0)
        throw common::ValueError("HTTP time-outs must be positive");
    // Zero is allowed and switches the stall check or the following of redirects off; libcurl
    // would take -1 redirects as unlimited.
    if (r.stall_bytes_per_second < 0 || r.stall_seconds < 0 || r.max_redirects < 0)
        throw common::ValueError("HTTP limits must not be negative");
}

std::string temp_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    return std::to_string(::getpid()) + "-" + std::to_string(rd()) + "-" + std::to_string(counter++);
}

// What the callbacks share with perform() and fail(). A callback can only tell curl to stop, so
// the flags and file_errno keep the reason. The file wins over `body` when both are set.
struct Transfer {
    std::string *body = nullptr;  // in memory, or
    FILE *file = nullptr;         // to a file
    std::size_t cap = 0;
    std::size_t received = 0;
    bool over = false;
    int file_errno = 0;
    std::vector<std::pair<std::string, std::string>> *headers = nullptr;
    std::size_t header_bytes = 0;
    bool headers_over = false;
};

size_t on_body(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    size_t n = size * count;
    // Subtracting avoids an overflowing sum, and cannot wrap because received never passes cap.
    // With cap 10 and 8 received, a chunk of 2 fits and one of 3 is refused whole.
    if (n > t->cap - t->received) {
        t->over = true;
        return 0;
    }
    if (t->file) {
        if (std::fwrite(data, 1, n, t->file) != n) {
            // Falls back to EIO because a zero file_errno would read as no failure.
            t->file_errno = errno ? errno : EIO;
            return 0;
        }
    } else {
        t->body->append(data, n);
    }
    t->received += n;
    return n;
}

size_t on_header(char *data, size_t size, size_t count, void *user) {
    auto *t = static_cast<Transfer *>(user);
    size_t n = size * count;
    // Counted over the whole transfer: a new answer clears the headers but not this sum, so a
    // redirect chain shares one limit.
    t->header_bytes += n;
    if (t->header_bytes > MAX_HEADER_BYTES) {
        t->headers_over = true;
        return 0;
    }
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (starts_with_nocase(line, "http/")) {  // a new answer (after a redirect or a 100)
        t->headers->clear();
        return n;
    }
    size_t colon = line.find(':');
    // Skips the blank line that ends the headers, and anything else without a name.
    if (colon == std::string::npos || colon == 0) return n;
    std::string name = line.substr(0, colon);
    for (char &c : name) c = lower(c);
    size_t v = line.find_first_not_of(" \t", colon + 1);
    std::string value = v == std::string::npos ? "" : line.substr(v);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // Repeated headers stay separate entries, in order of arrival.
    t->headers->emplace_back(std::move(name), std::move(value));
    return n;
}

// Curl keeps only a pointer to the list, so this object must live until the transfer ends.
struct HeaderList {
    curl_slist *list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string &line) {
        curl_slist *next = curl_slist_append(list, line.c_str());
        // A failed append leaves the old list intact, still owned here and freed by the
        // destructor.
        if (!next) throw common::OSError("out of memory for HTTP headers");
        list = next;
    }
};

[[noreturn]] void fail(CURLcode rc, const char *errbuf, const Transfer &t, const Request &r, const std::string &temp) {
    const std::string url = shown_url(r.url);
    // The callbacks' own reasons come before the curl code, which would say only that writing
    // failed.
    if (t.over || rc == CURLE_FILESIZE_EXCEEDED)
        throw BodyTooLargeError("HTTP answer larger than " + std::to_string(r.max_body_bytes) + " bytes: " + url);
    if (t.headers_over) throw common::OSError("HTTP answer headers too large: " + url);
    if (t.file_errno) throw common::OSError("cannot write " + temp + ": " + std::strerror(t.file_errno));
    const std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            throw common::TimeoutError("HTTP request timed out (" + detail + "): " + url);
        case CURLE_TOO_MANY_REDIRECTS:
            throw common::OSError("more than " + std::to_string(r.max_redirects) + " HTTP redirects: " + url);
        case CURLE_URL_MALFORMAT:
            throw common::ValueError("malformed URL: " + url);
        case CURLE_COULDNT_CONNECT:
            throw common::OSError("cannot connect (" + detail + "): " + url);
        default:
            throw common::OSError("HTTP request failed (" + detail + "): " + url);
    }
}

}  // namespace

std::optional<std::string> Response::header(const std::string &name) const {
    std::string key = name;
    for (char &c : key) c = lower(c);
    // Stored names are already lower case, and the first of several equal names is answered.
    for (const auto &[k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

struct Client::Handle {
    CURL *curl = nullptr;
};

Client::Client() : handle_(std::make_unique<Handle>()) {
    // Must come before the first easy handle is made, so that global set-up happens once even when
    // threads start together.
    global_init();
    handle_->curl = curl_easy_init();
    if (!handle_->curl) throw common::OSError("cannot start an HTTP client");
}

Client::~Client() { curl_easy_cleanup(handle_->curl); }

Response Client::perform(const Request &r) {
    check(r);
    CURL *c = handle_->curl;
    curl_easy_reset(c);  // keeps the connection cache

    Response response;
    Transfer t;
    t.body = &response.body;
    t.cap = r.max_body_bytes;
    t.headers = &response.headers;
    char errbuf[CURL_ERROR_SIZE] = {0};

    HeaderList headers;
    headers.add("Expect:");  // no 1 s wait for a "100 Continue" some servers never send
    // In libcurl's list "name;" sends a header with an empty value, whereas "name:" would suppress
    // it.
    for (const auto &[name, value] : r.headers) headers.add(value.empty() ? name + ";" : name + ": " + value);

    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // threads: time-outs without SIGALRM
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets come from the server and never pass check(), so their schemes are limited
    // here.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, r.connect_timeout_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, r.total_timeout_ms);
    if (r.stall_bytes_per_second > 0 && r.stall_seconds > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, r.stall_bytes_per_second);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, r.stall_seconds);
    }
    // With redirects off, a 3xx answer is returned like any other.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, r.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
    // An announced length past the cap fails before the body is read (but a
    // HEAD answer announces the length of a body it does not send).
    if (r.method != "HEAD") curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

    if (r.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        // Changes only the method word; a body, if there is one, is still sent by the POST options
        // below.
        if (r.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        if (r.method == "POST" || !r.body.empty()) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
            // Curl does not copy these bytes, so r.body must stay unchanged until the transfer
            // ends. The size is set explicitly because the body may contain NULs.
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
        }
    }

    std::string temp;
    if (!r.download_to.empty()) {
        // Beside the target, so the final rename stays within one folder and readers never see a
        // partial file under the final name.
        temp = r.download_to + ".part-" + temp_suffix();
        t.file = std::fopen(temp.c_str(), "wbx");
        if (!t.file) throw common::OSError("cannot write " + temp + ": " + std::strerror(errno));
    }
    CURLcode rc = curl_easy_perform(c);
    // The buffer is local while the handle lives on, so its pointer must not stay behind.
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    if (t.file) {
        // Closing flushes buffered data, so a full disk may show only here. An earlier curl
        // failure keeps precedence.
        if (std::fclose(t.file) != 0 && rc == CURLE_OK) t.file_errno = errno ? errno : EIO;
        t.file = nullptr;
    }
    if (rc != CURLE_OK || t.file_errno) {
        if (!temp.empty()) std::remove(temp.c_str());
        fail(rc == CURLE_OK ? CURLE_WRITE_ERROR : rc, errbuf, t, r, temp);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (!temp.empty()) {
        // An error status is no exception: the caller gets the response, its body is dropped with
        // the temporary, and an existing download_to is untouched.
        if (response.status < 200 || response.status > 299) {
            std::remove(temp.c_str());
        } else if (std::rename(temp.c_str(), r.download_to.c_str()) != 0) {
            // Saved first, as remove() may change errno.
            int e = errno;
            std::remove(temp.c_str());
            throw common::OSError("cannot place " + r.download_to + ": " + std::strerror(e));
        }
    }
    return response;
}

Response fetch(const Request &request) {
    Client client;
    return client.perform(request);
}

// For a single URL part, not a whole URL, since separators are escaped too: "a b/c" gives
// "a%20b%2Fc".
std::string escape(const std::string &text) {
    global_init();
    char *esc = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    if (!esc) throw common::OSError("cannot escape URL part");
    std::string out(esc);
    curl_free(esc);
    return out;
}

}  // namespace common::http
