// The state of one batch run and of its current entry, shared by the run's
// frame (batch_run.cpp) and the work on one file (batch_file.cpp).
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugins/rag/docmill/processor/batch/batch_ingest.hpp"

namespace docmill::batch {

using OwnerPath = std::pair<std::string, std::string>;  // (owner, absolute path)

struct BatchRun {
    BatchRun(const BatchArgs &a, const BatchDeps &d) : args(a), deps(d) {}
    const BatchArgs &args;
    const BatchDeps &deps;

    std::string effective_user_id = "all";
    // The documents root of the settings: the owner a file's place gives in
    // the library names its ids, as single-file ingestion names them.
    std::optional<std::string> docs_root;
    // The stored versions of the run's (owner, path) pairs, read once.
    std::map<OwnerPath, ingest::StoredVersion> stored;
    std::set<std::string> processed_in_this_run;  // absolute paths stored in this run
    int64_t total_files = 0;
    int64_t processed_count = 0;
    Value results;  // BatchIngestSummary
};

// A file's owner, decided before any line is written (the index needs it up front).
struct FileOwner {
    std::string owner;
    std::string line;          // the owner rule's log line, when one applies
    bool link_leaves = false;  // a link whose target lies outside the owner's folder
    std::string path_owner;    // the owner the library's layout gives ("" without a root)
};

struct BatchFile {
    std::string file_path;      // as listed
    std::string abs_file_path;  // absolute, normalised
    std::string filename;       // last component of abs_file_path
    std::string current_user_id;
    std::string path_owner;
    const ingest::StoredVersion *stored = nullptr;  // its stored version, when it has rows
};

// How a file that reached extraction ended.
enum class FileEnd { STORED, NO_TEXT };

// Extraction, the chunks and their storage (or the marker route). Throws the
// failure that ends the file.
FileEnd ingest_file(BatchRun &run, BatchFile &file);

FileOwner file_owner(const BatchRun &run, const std::string &abs_file_path);

}  // namespace docmill::batch
