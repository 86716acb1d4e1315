/*
 * Finds the local folder of a model, downloading it from the model hub when it is neither a folder
 * on disk nor in the cache. A download asks the hub for the revision's commit and file list, keeps
 * the names a model folder needs, and fetches them into a staging folder. That folder is then
 * moved to the snapshot named after the commit, and the revision's ref is written last. Later
 * lookups start from the "main" ref and follow it to the snapshot, so the order of these steps is
 * what keeps the cache usable after an interruption.
 */
#include "plugins/rag/docmill/models/hub_client.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/http/http_client.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/models/model_cache.hpp"

namespace docmill::models {
namespace {

constexpr const char *DEFAULT_ENDPOINT = "https://huggingface.co";
constexpr size_t MAX_METADATA_BYTES = 32u << 20;
constexpr size_t MAX_JSON_FILE = size_t{256} << 20;
// The shift is done in size_t because 64 << 30 does not fit in an int; the limit is 64 GiB.
constexpr size_t MAX_WEIGHTS_FILE = size_t{64} << 30;

// The files a model folder needs, at its top level or in a pipeline-step folder.
bool wanted_file(const std::string &name) {
    static const std::set<std::string> top = {"config.json",
                                              "model.safetensors",
                                              "tokenizer.json",
                                              "tokenizer_config.json",
                                              "special_tokens_map.json",
                                              "vocab.txt",
                                              "modules.json",
                                              "sentence_bert_config.json",
                                              "config_sentence_transformers.json",
                                              "preprocessor_config.json",
                                              "vocab.json",
                                              "merges.txt"};
    // Names come from the hub's answer and later become local paths, so an unsafe one is refused
    // before anything else is looked at.
    if (!common::paths::is_safe_relative(name)) return false;
    if (top.count(name)) return true;
    // Pipeline steps keep their settings in numbered folders ("1_Pooling/config.json").
    auto slash = name.find('/');
    // Accepts exactly one folder level with any folder name: "1_Pooling/config.json" passes,
    // "a/b/config.json" does not, nor does a weights file in a subfolder.
    return slash != std::string::npos && name.find('/', slash + 1) == std::string::npos &&
           name.substr(slash + 1) == "config.json";
}

bool is_json(const std::string &name) {
    return common::text::ends_with(name, ".json") || common::text::ends_with(name, ".txt");
}

std::string endpoint_of(const HubOptions &options) {
    // An explicit option wins over HF_ENDPOINT, which wins over the default. Trailing slashes go
    // because callers append paths that begin with one.
    std::string e = options.endpoint.empty() ? common::env::get_or("HF_ENDPOINT", DEFAULT_ENDPOINT) : options.endpoint;
    while (!e.empty() && e.back() == '/') e.pop_back();
    if (e.rfind("http://", 0) != 0 && e.rfind("https://", 0) != 0)
        throw common::ValueError("model hub address must be an http(s) URL: " + e);
    return e;
}

// Each '/'-separated part %-escaped, the slashes kept.
std::string escape_path(const std::string &path) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        // Escaping part by part keeps the slash of "org/name" as a path separator in the URL.
        out += common::http::escape(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

class Hub {
  public:
    explicit Hub(const HubOptions &o) : options_(o) {}

    // A GET of `url` into memory or into `download_to`. Every transport
    // failure, a time-out too, is a common::OSError here.
    common::http::Response get(const std::string &url, size_t cap, long total_timeout_ms,
                               const std::string &download_to = "") {
        common::http::Request r;
        r.url = url;
        r.headers = {{"User-Agent", "docmill-embedding-runtime"}};
        r.connect_timeout_ms = options_.connect_timeout_ms;
        r.total_timeout_ms = total_timeout_ms;
        r.stall_bytes_per_second = 1024;
        r.stall_seconds = options_.stall_seconds;
        r.max_redirects = 5;
        r.max_body_bytes = cap;
        r.download_to = download_to;
        try {
            // An HTTP error status is returned like any other answer, so callers must check it.
            return client_.perform(r);
        } catch (const common::http::BodyTooLargeError &) {
            throw common::OSError("model hub answer too large: " + url);
        } catch (const common::OSError &e) {
            throw common::OSError(std::string("model hub unreachable: ") + e.what());
        } catch (const common::TimeoutError &e) {
            throw common::OSError(std::string("model hub unreachable: ") + e.what());
        }
    }

  private:
    HubOptions options_;
    common::http::Client client_;
};

std::string random_suffix() {
    // The process id separates processes and the atomic counter separates calls within one; the
    // random number helps where a process id comes round again.
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    return std::to_string(::getpid()) + "-" + std::to_string(rd()) + "-" + std::to_string(counter++);
}

void write_text_atomically(const std::string &path, const std::string &text) {
    // The temporary file lies in the target's own folder, so the rename stays on one file system
    // and readers see either the old text or the new, not a part of it.
    const std::string tmp = path + ".tmp-" + random_suffix();
    FILE *f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw common::OSError("cannot write " + tmp + ": " + std::strerror(errno));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the expression so the file is closed even after a short write; it can
    // also report a write error that buffering had delayed.
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        throw common::OSError("cannot write " + path);
    }
}

// Looks at presence only, not at size or content. That is enough because files enter a snapshot by
// rename, after their download has finished.
bool snapshot_complete(const std::string &dir, const std::vector<std::string> &files) {
    for (const auto &f : files)
        if (!common::paths::isfile(common::paths::join(dir, f))) return false;
    return true;
}

// The snapshot a finished download recorded for the main revision.
std::string cached_snapshot(const std::string &repo_id, const std::string &cache_folder) {
    const std::string model_dir = common::paths::join(cache_folder, model_dir_name(repo_id));
    std::ifstream ref(common::paths::join({model_dir, "refs", "main"}));
    std::string commit;
    if (!ref || !std::getline(ref, commit)) return {};
    commit = std::string(common::text::strip(commit));
    // The text becomes a folder name below "snapshots", so anything but a single path component
    // counts as not cached.
    if (!common::paths::is_single_component(commit)) return {};
    const std::string snapshot = common::paths::join({model_dir, "snapshots", commit});
    return common::paths::isfile(common::paths::join(snapshot, "config.json")) ? snapshot : std::string();
}

}  // namespace

// Accepts "name" or "org/name" from letters, digits, '-', '_' and '.', with at most one slash and
// none at either end. The identifier goes into cache paths and URLs, so parts that are "." or
// contain ".." are refused as well, "a..b" included.
bool is_valid_repo_id(const std::string &id) {
    if (id.empty() || id.size() > 200) return false;
    size_t slashes = 0;
    for (size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (c == '/') {
            if (++slashes > 1 || i == 0 || i + 1 == id.size()) return false;
            continue;
        }
        // The cast matters: isalnum is undefined for the negative values a plain char can hold.
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
    }
    for (const auto &part : common::text::split(id, "/"))
        if (part == "." || part == ".." || part.find("..") != std::string::npos) return false;
    return true;
}

bool hub_offline() {
    for (const char *name : {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"}) {
        // Upper-casing makes "true", "Yes" and "on" count too; other values, such as "0", leave
        // the hub on.
        std::string v = common::text::upper(common::env::get_or(name, ""));
        if (v == "1" || v == "ON" || v == "YES" || v == "TRUE") return true;
    }
    return false;
}

std::string model_folder(const std::string &source, const std::string &cache_dir, bool local_files_only) {
    const std::string expanded = common::paths::expanduser(source);
    // An existing folder wins even if its name also reads as a hub identifier.
    if (common::paths::isdir(expanded)) return expanded;
    if (!is_valid_repo_id(source)) throw common::NotFoundError("model folder not found: " + source);
    // A cached snapshot is returned without asking the hub, so a newer commit there goes
    // unnoticed.
    if (std::string snapshot = cached_snapshot(source, cache_dir); !snapshot.empty()) return snapshot;
    // The caller's own restriction is tested before the environment's switch, and each has its own
    // error type: NotFoundError here, OSError for the switch.
    if (local_files_only)
        throw common::NotFoundError("model " + source + " is not in the cache " + cache_dir +
                                    " and only local files are allowed");
    if (hub_offline())
        throw common::OSError("model " + source + " is not in the cache " + cache_dir +
                              " and the model hub is switched off (HF_HUB_OFFLINE)");
    return download_model(source, cache_dir);
}

std::string download_model(const std::string &repo_id, const std::string &cache_dir, const std::string &revision,
                           const HubOptions &options) {
    if (!is_valid_repo_id(repo_id)) throw common::ValueError("not a model hub identifier: " + repo_id);
    if (!common::paths::is_single_component(revision)) throw common::ValueError("bad revision: " + revision);
    const std::string base = endpoint_of(options);
    Hub hub(options);

    // 1. The revision's commit and file list.
    const std::string info_url = base + "/api/models/" + escape_path(repo_id) + "/revision/" + escape_path(revision);
    common::http::Response answer = hub.get(info_url, MAX_METADATA_BYTES, options.metadata_timeout_ms);
    const long status = answer.status;
    if (status == 401 || status == 403 || status == 404)
        throw common::NotFoundError("model not found on the hub: " + repo_id + " (HTTP " + std::to_string(status) +
                                    ")");
    if (status != 200) throw common::OSError("model hub answered HTTP " + std::to_string(status) + " for " + repo_id);
    common::Value info;
    try {
        info = common::loads(answer.body);
    } catch (const std::exception &) {
        throw common::OSError("model hub answered with something that is not JSON for " + repo_id);
    }
    if (!info.is_object() || !info.contains("sha") || !info["sha"].is_string() || !info.contains("siblings") ||
        !info["siblings"].is_array())
        throw common::OSError("model hub answer lacks the commit or the file list for " + repo_id);
    const std::string commit = info["sha"].get<std::string>();
    // The commit names a folder and is part of the staging name, so the hub's answer is checked
    // before it is used as one.
    if (!common::paths::is_single_component(commit) || commit.size() > 128 || commit[0] == '.')
        throw common::OSError("model hub answered a bad commit id for " + repo_id);
    std::vector<std::string> files;
    for (const auto &s : info["siblings"]) {
        if (!s.is_object() || !s.contains("rfilename") || !s["rfilename"].is_string()) continue;
        std::string name = s["rfilename"].get<std::string>();
        if (wanted_file(name)) files.push_back(name);
    }
    // Checked before the first file is fetched, so a model without safetensors weights fails
    // without a long download.
    for (const char *required : {"config.json", "model.safetensors"})
        if (std::find(files.begin(), files.end(), required) == files.end())
            throw common::NotFoundError("model " + repo_id + " has no " + required + " on the hub");

    // 2. The layout: models--org--name/{snapshots/<commit>, refs/<revision>}.
    const std::string model_dir = common::paths::join(cache_dir, model_dir_name(repo_id));
    const std::string snapshot = common::paths::join({model_dir, "snapshots", commit});
    // Snapshots are keyed by commit, so a complete one needs no download and only the ref below is
    // rewritten.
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
                    // A failed copy is not an error: the code falls through and downloads the file
                    // instead.
                    std::filesystem::copy_file(existing, dest, ec);
                    if (!ec) continue;
                }
                // The URL names the commit, not the revision, so the files match the list above
                // even if the revision moves on during the download.
                const std::string url =
                    base + "/" + escape_path(repo_id) + "/resolve/" + escape_path(commit) + "/" + escape_path(name);
                const long code =
                    hub.get(url, is_json(name) ? MAX_JSON_FILE : MAX_WEIGHTS_FILE, options.file_timeout_ms, dest)
                        .status;
                // One failed file gives up the whole download; whatever was written for it goes
                // away with the staging folder.
                if (code != 200)
                    throw common::OSError("model hub answered HTTP " + std::to_string(code) + " for " + name);
            }
            // Renaming the folder makes all files appear in one step. It fails when the target is
            // a folder that already has contents.
            if (std::rename(staging.c_str(), snapshot.c_str()) != 0) {
                // The snapshot folder exists (partial, or finished by another
                // process meanwhile): move the files in one by one.
                for (const auto &name : files) {
                    const std::string dest = common::paths::join(snapshot, name);
                    common::paths::makedirs(common::paths::dirname(dest));
                    // Each rename replaces a file of the same name in one step, so another process
                    // opening it finds a whole file.
                    if (std::rename(common::paths::join(staging, name).c_str(), dest.c_str()) != 0)
                        throw common::OSError("cannot place " + dest + ": " + std::strerror(errno));
                }
                // The error code overload does not throw on a failed removal, so leftovers cannot
                // fail a download that is already in place.
                std::filesystem::remove_all(staging, ec);
            }
        } catch (...) {
            std::filesystem::remove_all(staging, ec);
            throw;
        }
    }
    common::paths::makedirs(common::paths::join(model_dir, "refs"));
    // Written only once the snapshot is complete, so an interruption before this point leaves the
    // old ref, or none, rather than one naming an unfinished folder. For "main" this is the file
    // cached_snapshot reads.
    write_text_atomically(common::paths::join({model_dir, "refs", revision}), commit);
    return snapshot;
}

}  // namespace docmill::models
