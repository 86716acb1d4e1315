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
    // Stored files of the run's (owner, path) pairs and their chunks, read once.
    std::set<OwnerPath> existing_files;
    std::map<OwnerPath, std::vector<StoredChunk>> file_metadata_map;
    std::set<std::string> processed_in_this_run;  // absolute paths stored in this run
    int64_t total_files = 0;
    int64_t processed_count = 0;
    Value results;  // BatchIngestSummary
};

struct BatchFile {
    std::string file_path;      // as listed
    std::string abs_file_path;  // absolute, normalised
    std::string filename;       // last component of abs_file_path
    std::string current_user_id;
};

// How a file that reached extraction ended.
enum class FileEnd { STORED, NO_TEXT };

// The owner step, extraction, the chunks and their storage (or the marker
// route). Throws the failure that ends the file.
FileEnd ingest_file(BatchRun &run, BatchFile &file);

// The file's owner before any line is written (the index needs it up front).
std::string file_owner(const BatchRun &run, const std::string &abs_file_path, std::string *line = nullptr);

}  // namespace docmill::batch
