// DocumentProcessor.watch_directory: one scan of a folder tree for documents
// not seen by the processor's previous scan, handed to the batch ingestion.
// The record of watched files and the batch ingestion are the processor's,
// reached through WatchPorts (module/bind_library.cpp).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/store/removal_aside.hpp"

namespace docmill::library {

class WatchPorts {
  public:
    virtual ~WatchPorts() = default;
    // The paths of the record as it is now; nullopt when there is none or it is empty.
    virtual std::optional<std::unordered_set<std::string>> record() = 0;
    // Replaces the record by this scan's paths, keeping the one it replaces.
    virtual void replace_record(const std::vector<std::string> &paths) = 0;
    // Puts back the record that replace_record kept (none, if there was none).
    virtual void restore_record() = 0;
    // Runs the batch ingestion of `files` to its end; its summary stays with
    // the port, for the caller to return unchanged.
    virtual void add_documents(const std::vector<std::string> &files, const std::string &base_path) = 0;
    // Writes the failure's full diagnostic to standard error.
    virtual void print_failure(const std::exception_ptr &failure) = 0;
    // The store's answer to whether a file's rows are still there, for the
    // settling of removals that were interrupted; none: they are left alone.
    virtual store::RowsLeft rows_left() { return {}; }
};

struct WatchOutcome {
    bool handed_off = false;  // the port holds the batch summary
    common::Value result;     // the WatchResult otherwise
};

// The full paths (`directory_path` verbatim, then one folder name per level) of
// the supported files under `directory_path`; links to folders are not entered.
// Removals that were interrupted in a scanned folder of the library `root`
// are settled first when `rows_left` is given, so a file put back is found.
std::vector<std::string> scan_folder(const std::string &directory_path, const store::LibraryRoot &root = {},
                                     const store::RowsLeft &rows_left = {});

// The base folder the scan's files are handed over with: the documents root
// when the watched folder lies in the library (so a file below root/alice is
// alice's, whichever folder is watched), else the watched folder itself.
std::string watch_base_folder(const std::string &directory_path, const std::string &documents_root);

// One scan. A failure of the hand-off puts the record back as it was before
// the scan, so the files are offered again by the next one.
WatchOutcome watch_directory(const std::string &directory_path, WatchPorts &ports);

}  // namespace docmill::library
