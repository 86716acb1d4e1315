// The documents library's Python side: the processor object's record of
// watched files and its add_documents for the watch, its store handle and
// the graph processor for the removal.
//
// What runs where: a port is made and dropped with the GIL held (it owns
// Python objects); the library logic calls it without the GIL, and each
// method takes the GIL for its own Python calls (call_python).
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/json.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/library/document_removal.hpp"
#include "plugins/rag/docmill/library/folder_watch.hpp"

namespace docmill::bind {

// The watch's ports: `watched_files` of the processor object and its
// add_documents (looked up at each call, so a replaced one is run), run to
// its end on a loop of its own; summary() is what that batch answered.
class PyWatchPorts final : public library::WatchPorts {
  public:
    explicit PyWatchPorts(py::object self) : self_(std::move(self)) {}
    ~PyWatchPorts() override;
    std::optional<std::unordered_set<std::string>> record() override;
    void replace_record(const std::vector<std::string> &paths) override;
    void restore_record() override;
    void add_documents(const std::vector<std::string> &files, const std::string &base_path) override;
    void print_failure(const std::exception_ptr &failure) override;
    store::RowsLeft rows_left() override;
    py::object summary() const { return summary_; }

  private:
    py::object self_;
    bool had_record_ = false;
    py::object previous_;
    py::object summary_;
};

// The removal's ports: the processor's store handle (the shared store when it
// has none yet) and the module's GraphRAGProcessor. The module's own store is
// called in C++, so a failed lookup or delete is told from "none"; a store
// the host put in its place is called as it is.
class PyRemovalPorts final : public library::RemovalPorts {
  public:
    explicit PyRemovalPorts(py::object self) : self_(std::move(self)) {}
    ~PyRemovalPorts() override;
    std::string documents_root() override;
    common::Value chunk_ids(const common::Value &where) override;
    std::optional<int64_t> delete_chunks(const common::Value &ids) override;
    std::set<std::string> sources_with_rows(const std::vector<std::string> &sources,
                                            const std::optional<std::string> &owner,
                                            const store::Library &library) override;
    std::map<std::string, int64_t> remove_rows(const library::RowRemoval &removal) override;
    std::optional<std::string> transaction_status(const std::string &txid) override;
    common::Value delete_graph_data(const std::vector<std::string> &sources, const std::string &owner) override;

  private:
    // The processor's store handle; one that has neither ingested nor searched
    // takes the shared store, as search does. GIL held.
    py::object store();
    // The module's own store when the processor's handle is it; null when the
    // host put another in its place.
    std::shared_ptr<store::PostgreSQLWrapper> own_store();

    py::object self_;
};

}  // namespace docmill::bind
