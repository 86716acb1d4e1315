// Finding and reading a user's graph artifacts below the output root: the
// file-system calls the lookups make (one seam, so tests can count them), the
// candidate list of the per-document lookup, artifact decoding and the graph
// members with their type checks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace docmill::graph {

using common::Value;

struct ArtifactFiles {
    // Whether something exists at the path, links followed. Absence (also a
    // missing or non-folder parent, a link loop) is false; any other error
    // throws common::OSError.
    std::function<bool(const std::string &)> exists;
    // The entries of a folder that are folders (links followed, dot names
    // included) in listing order; empty when it cannot be listed.
    std::function<std::vector<std::string>(const std::string &)> subfolders;
    // The whole file as bytes; throws common::OSError when it cannot be read.
    std::function<std::string(const std::string &)> read;
};

const ArtifactFiles &real_artifact_files();

struct ArtifactCandidate {
    std::string path;        // the artifact file
    std::string job_folder;  // the folder directly below "jobs"
};

// jobs/*/result.json, else jobs/*/artifacts/result.json, else
// jobs/*/artifacts/graph.json: the first layout that has any file.
std::vector<ArtifactCandidate> candidate_artifacts(const std::string &root, const ArtifactFiles &files);

// The file read as UTF-8 and parsed (NaN, Infinity, last duplicate key wins).
// Throws common::OSError, common::UnicodeDecodeError or common::ValueError.
Value load_artifact(const std::string &path, const ArtifactFiles &files);
// The parsing alone, of bytes read.
Value parse_artifact(const std::string &bytes);

// A decoded artifact whose members are read as Python's dict.get would: a
// top level, or a non-empty `graph`, that is not a map fails with
// common::TypeError at the first member read from it, not before.
class ArtifactView {
  public:
    explicit ArtifactView(const Value &payload);

    const Value &payload() const { return payload_; }
    // The graph object: `graph` when non-empty, else the payload itself.
    const Value &graph() const { return *graph_; }

    // Member of the payload / of the graph object; nullptr when absent.
    const Value *payload_member(const char *key) const;
    const Value *graph_member(const char *key) const;

    // First non-empty of the payload's filename, the graph's filename and
    // source_file, the payload's file_path and the graph's file_path; null
    // when all are empty.
    Value graph_filename() const;

    // nodes / edges / hyperedges: the member when non-empty, which must then
    // be a list of maps; an empty list otherwise.
    const Value &elements(const char *key) const;

  private:
    const Value &payload_;
    const Value *graph_;
};

// True when the value of `key` in `map` is present and non-empty.
bool has_nonempty(const Value *v);

}  // namespace docmill::graph
