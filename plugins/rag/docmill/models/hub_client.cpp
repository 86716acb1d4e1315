#include "plugins/rag/docmill/models/hub_client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace docmill::models {
namespace {

constexpr const char *DEFAULT_ENDPOINT = "https://huggingface.co";
constexpr size_t MAX_METADATA_BYTES = 32u << 20;
constexpr curl_off_t MAX_JSON_FILE = 256ll << 20;
constexpr curl_off_t MAX_WEIGHTS_FILE = 64ll << 30;

// The files a model folder needs, at its top level or in a pipeline-step folder.
bool wanted_file(const std::string &name) {
    static const std::set<std::string> top = {
        "config.json",           "model.safetensors",         "tokenizer.json",
        "tokenizer_config.json", "special_tokens_map.json",   "vocab.txt",
        "modules.json",          "sentence_bert_config.json", "config_sentence_transformers.json"};
    if (!common::paths::is_safe_relative(name)) return false;
    if (top.count(name)) return true;
    // Pipeline steps keep their settings in numbered folders ("1_Pooling/config.json").
    auto slash = name.find('/');
    return slash != std::string::npos && name.find('/', slash + 1) == std::string::npos &&
           name.substr(slash + 1) == "config.json";
}

bool is_json(const std::string &name) {
    return common::text::ends_with(name, ".json") || common::text::ends_with(name, ".txt");
}

std::string endpoint_of(const HubOptions &options) {
    std::string e = options.endpoint.empty() ? common::env::get_or("HF_ENDPOINT", DEFAULT_ENDPOINT) : options.endpoint;
    while (!e.empty() && e.back() == '/') e.pop_back();
    if (e.rfind("http://", 0) != 0 && e.rfind("https://", 0) != 0)
        throw common::ValueError("model hub address must be an http(s) URL: " + e);
    return e;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string escape_path(CURL *curl, const std::string &path) {
    std::string out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        char *esc = curl_easy_escape(curl, part.c_str(), static_cast<int>(part.size()));
        if (!esc) throw common::OSError("cannot escape URL part");
        out += esc;
        curl_free(esc);
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

struct Sink {
    std::string *text = nullptr;  // in memory (metadata), or
    FILE *file = nullptr;         // to a file
    size_t written = 0;
    size_t cap = 0;
    bool over = false;
};

size_t on_data(char *data, size_t size, size_t count, void *user) {
    auto *sink = static_cast<Sink *>(user);
    size_t n = size * count;
    if (sink->written + n > sink->cap) {
        sink->over = true;
        return 0;
    }
    if (sink->text)
        sink->text->append(data, n);
    else if (std::fwrite(data, 1, n, sink->file) != n)
        return 0;
    sink->written += n;
    return n;
}

class Request {
  public:
    explicit Request(const HubOptions &o) {
        global_init();
        curl_ = curl_easy_init();
        if (!curl_) throw common::OSError("cannot start an HTTP client");
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS, o.connect_timeout_ms);
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 5L);
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1024L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, o.stall_seconds);
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, "docmill-embedding-runtime");
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_data);
    }
    ~Request() { curl_easy_cleanup(curl_); }
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;

    CURL *handle() { return curl_; }

    // Performs a GET into `sink`; returns the HTTP status. Network failures throw.
    long get(const std::string &url, Sink &sink, long total_timeout_ms) {
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, total_timeout_ms);
        CURLcode rc = curl_easy_perform(curl_);
        if (sink.over) throw common::OSError("model hub answer too large: " + url);
        if (rc != CURLE_OK)
            throw common::OSError(std::string("model hub unreachable (") + curl_easy_strerror(rc) + "): " + url);
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

  private:
    CURL *curl_ = nullptr;
};

std::string random_suffix() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    return std::to_string(::getpid()) + "-" + std::to_string(rd()) + "-" + std::to_string(counter++);
}

void write_text_atomically(const std::string &path, const std::string &text) {
    const std::string tmp = path + ".tmp-" + random_suffix();
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw common::OSError("cannot write " + tmp + ": " + std::strerror(errno));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw common::OSError("cannot write " + path);
    }
}

bool snapshot_complete(const std::string &dir, const std::vector<std::string> &files) {
    for (const auto &f : files)
        if (!common::paths::isfile(common::paths::join(dir, f))) return false;
    return true;
}

}  // namespace

bool is_valid_repo_id(const std::string &id) {
    if (id.empty() || id.size() > 200) return false;
    size_t slashes = 0;
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (c == '/') {
            if (++slashes > 1 || i == 0 || i + 1 == id.size()) return false;
            continue;
        }
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    }
    for (const auto &part : common::text::split(id, "/"))
        if (part == "." || part == ".." || part.find("..") != std::string::npos) return false;
    return true;
}

bool hub_offline() {
    for (const char *name : {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"}) {
        std::string v = common::text::upper(common::env::get_or(name, ""));
        if (v == "1" || v == "ON" || v == "YES" || v == "TRUE") return true;
    }
    return false;
}

std::string download_model(const std::string &repo_id, const std::string &cache_dir, const std::string &revision,
                           const HubOptions &options) {
    if (!is_valid_repo_id(repo_id)) throw common::ValueError("not a model hub identifier: " + repo_id);
    if (!common::paths::is_single_component(revision)) throw common::ValueError("bad revision: " + revision);
    const std::string base = endpoint_of(options);
    Request req(options);

    // 1. The revision's commit and file list.
    std::string body;
    Sink meta{&body, nullptr, 0, MAX_METADATA_BYTES};
    const std::string info_url =
        base + "/api/models/" + escape_path(req.handle(), repo_id) + "/revision/" + escape_path(req.handle(), revision);
    long status = req.get(info_url, meta, options.metadata_timeout_ms);
    if (status == 401 || status == 403 || status == 404)
        throw common::NotFoundError("model not found on the hub: " + repo_id + " (HTTP " + std::to_string(status) +
                                    ")");
    if (status != 200) throw common::OSError("model hub answered HTTP " + std::to_string(status) + " for " + repo_id);
    common::Value info;
    try {
        info = common::loads(body);
    } catch (const std::exception &) {
        throw common::OSError("model hub answered with something that is not JSON for " + repo_id);
    }
    if (!info.is_object() || !info.contains("sha") || !info["sha"].is_string() || !info.contains("siblings") ||
        !info["siblings"].is_array())
        throw common::OSError("model hub answer lacks the commit or the file list for " + repo_id);
    const std::string commit = info["sha"].get<std::string>();
    if (!common::paths::is_single_component(commit) || commit.size() > 128 || commit[0] == '.')
        throw common::OSError("model hub answered a bad commit id for " + repo_id);
    std::vector<std::string> files;
    for (const auto &s : info["siblings"]) {
        if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string()) continue;
        std::string name = s["rfilename"].get<std::string>();
        if (wanted_file(name)) files.push_back(name);
    }
    for (const char *required : {"config.json", "model.safetensors"})
        if (std::find(files.begin(), files.end(), required) == files.end())
            throw common::NotFoundError("model " + repo_id + " has no " + required + " on the hub");

    // 2. The layout: models--org--name/{snapshots/<commit>, refs/<revision>}.
    const std::string model_dir =
        common::paths::join(cache_dir, "models--" + common::text::replace_all(repo_id, "/", "--"));
    const std::string snapshot = common::paths::join({model_dir, "snapshots", commit});
    if (!snapshot_complete(snapshot, files)) {
        common::paths::makedirs(common::paths::join(model_dir, "snapshots"));
        // Staged beside "snapshots", where the cache lookup never looks.
        const std::string staging = common::paths::join(model_dir, ".staging-" + commit + "-" + random_suffix());
        std::error_code ec;
        try {
            for (const auto &name : files) {
                const std::string dest = common::paths::join(staging, name);
                const std::string existing = common::paths::join(snapshot, name);
                common::paths::makedirs(common::paths::dirname(dest));
                if (common::paths::isfile(existing)) {  // from an interrupted earlier download
                    std::filesystem::copy_file(existing, dest, ec);
                    if (!ec) continue;
                }
                FILE *f = std::fopen(dest.c_str(), "wb");
                if (!f) throw common::OSError("cannot write " + dest + ": " + std::strerror(errno));
                Sink sink{nullptr, f, 0, static_cast<size_t>(is_json(name) ? MAX_JSON_FILE : MAX_WEIGHTS_FILE)};
                const std::string url = base + "/" + escape_path(req.handle(), repo_id) + "/resolve/" +
                                        escape_path(req.handle(), commit) + "/" + escape_path(req.handle(), name);
                long code = 0;
                try {
                    code = req.get(url, sink, 0);
                } catch (...) {
                    std::fclose(f);
                    throw;
                }
                if (std::fclose(f) != 0) throw common::OSError("cannot write " + dest);
                if (code != 200)
                    throw common::OSError("model hub answered HTTP " + std::to_string(code) + " for " + name);
            }
            if (std::rename(staging.c_str(), snapshot.c_str()) != 0) {
                // The snapshot folder exists (partial, or finished by another
                // process meanwhile): move the files in one by one.
                for (const auto &name : files) {
                    const std::string dest = common::paths::join(snapshot, name);
                    common::paths::makedirs(common::paths::dirname(dest));
                    if (std::rename(common::paths::join(staging, name).c_str(), dest.c_str()) != 0)
                        throw common::OSError("cannot place " + dest + ": " + std::strerror(errno));
                }
                std::filesystem::remove_all(staging, ec);
            }
        } catch (...) {
            std::filesystem::remove_all(staging, ec);
            throw;
        }
    }
    common::paths::makedirs(common::paths::join(model_dir, "refs"));
    write_text_atomically(common::paths::join({model_dir, "refs", revision}), commit);
    return snapshot;
}

}  // namespace docmill::models
