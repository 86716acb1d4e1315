/*
 * Supplies the real file-system calls behind the graph lookups and turns an artifact's bytes into
 * checked members. A lookup takes the list from candidate_artifacts, reads and parses a file, then
 * wraps the parsed value in an ArtifactView. The view copies nothing: it refers to the payload,
 * which must outlive it and everything its methods return by pointer or reference. Absent and
 * empty members are treated alike, while a wrong type throws common::TypeError in Python's
 * wording.
 */
#include "plugins/rag/docmill/graph/artifact_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/codecs.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/whole_file.hpp"

namespace docmill::graph {

namespace {

bool real_exists(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    // Kept at once, because a later library call may overwrite errno.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == EBADF || err == ELOOP) return false;
    common::throw_os_error(err, path);
}

bool is_folder(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> real_subfolders(const std::string &path) {
    std::vector<std::string> out;
    auto entries = common::paths::list_folder(path);
    if (!entries) return out;
    for (auto &e : *entries) {
        bool folder = e.type == DT_DIR;
        // The type of a link entry says nothing of its target, and some file systems report no
        // type at all, so both cases need a stat.
        if (e.type == DT_LNK || e.type == DT_UNKNOWN) folder = is_folder(path + "/" + e.name);
        if (folder) out.push_back(std::move(e.name));
    }
    return out;
}

std::string real_read(const std::string &path) { return common::whole_file::read(path); }

// An empty first part adds no slash, so an empty root gives the relative "jobs" and not "/jobs".
std::string join(const std::string &a, const std::string &b) { return a.empty() ? b : a + "/" + b; }

const char *kind_name(const Value &v) { return common::py_type_name(v); }

// The pointer leads into `map`. Absence is nullptr, whereas a JSON null that is present comes back
// as a value; has_nonempty treats both as empty.
const Value *get_member(const Value &map, const char *key) {
    if (!map.is_object())
        throw common::TypeError(std::string("'") + kind_name(map) + "' object has no attribute 'get'");
    auto it = map.find(key);
    return it == map.end() ? nullptr : &*it;
}

// Static, so that elements() can return a reference for an absent member.
const Value &empty_list() {
    static const Value list = Value::array();
    return list;
}

}  // namespace

const ArtifactFiles &real_artifact_files() {
    static const ArtifactFiles files{real_exists, real_subfolders, real_read};
    return files;
}

std::vector<ArtifactCandidate> candidate_artifacts(const std::string &root, const ArtifactFiles &files) {
    const std::string jobs = join(root, "jobs");
    std::vector<ArtifactCandidate> out;
    // Listing errors and vanished entries count as absence, as a glob sees them.
    auto present = [&](const std::string &p) {
        try {
            return files.exists(p);
        } catch (const common::Error &) {
            return false;
        }
    };
    // Listed once and reused for all three layouts.
    const std::vector<std::string> job_folders = files.subfolders(jobs);
    for (const char *layout : {"result.json", "artifacts/result.json", "artifacts/graph.json"}) {
        for (const std::string &job : job_folders) {
            std::string path = join(join(jobs, job), layout);
            if (present(path)) out.push_back({std::move(path), job});
        }
        // Layouts are not mixed across jobs: if job a has only artifacts/result.json and job b has
        // result.json, b alone is returned.
        if (!out.empty()) break;
    }
    return out;
}

Value load_artifact(const std::string &path, const ArtifactFiles &files) { return parse_artifact(files.read(path)); }

Value parse_artifact(const std::string &bytes) {
    // The decode is called for the error it raises; its result is not used.
    if (!common::text::is_valid_utf8(bytes)) common::codecs::decode(bytes, "utf-8");  // throws Python's message
    // As json.loads reads it: integers of any size exactly, lone-surrogate
    // escapes kept (they reach Python as the same str).
    common::LoadOptions options;
    options.exact_integers = true;
    options.carry_surrogates = true;
    return common::loads(bytes, options);
}

bool has_nonempty(const Value *v) { return v && common::truthy(*v); }

// A payload that is no map throws here, since `graph` is read at once. A non-empty `graph` of
// another type is accepted and throws at the first graph_member call.
ArtifactView::ArtifactView(const Value &payload) : payload_(payload), graph_(&payload) {
    const Value *g = get_member(payload_, "graph");
    if (has_nonempty(g)) graph_ = g;
}

const Value *ArtifactView::payload_member(const char *key) const { return get_member(payload_, key); }
const Value *ArtifactView::graph_member(const char *key) const { return get_member(*graph_, key); }

// Without a graph of its own the view reads the payload as the graph, so {"source_file": "a.pdf"}
// still yields "a.pdf" through the third step. scan_graph_filename follows the same order, and the
// two must change together.
Value ArtifactView::graph_filename() const {
    if (const Value *v = payload_member("filename"); has_nonempty(v)) return *v;
    if (const Value *v = graph_member("filename"); has_nonempty(v)) return *v;
    if (const Value *v = graph_member("source_file"); has_nonempty(v)) return *v;
    if (const Value *v = payload_member("file_path"); has_nonempty(v)) return *v;
    if (const Value *v = graph_member("file_path"); has_nonempty(v)) return *v;
    return nullptr;
}

const Value &ArtifactView::elements(const char *key) const {
    const Value *v = graph_member(key);
    if (!has_nonempty(v)) return empty_list();
    // Python iterates any non-empty value and reads each element as a map:
    // texts and maps yield texts, numbers are not iterable; only a list of maps passes.
    if (!v->is_array()) {
        if (v->is_string() || v->is_object()) throw common::TypeError("'str' object has no attribute 'get'");
        throw common::TypeError(std::string("'") + kind_name(*v) + "' object is not iterable");
    }
    for (const Value &e : *v)
        if (!e.is_object())
            throw common::TypeError(std::string("'") + kind_name(e) + "' object has no attribute 'get'");
    return *v;
}

}  // namespace docmill::graph
