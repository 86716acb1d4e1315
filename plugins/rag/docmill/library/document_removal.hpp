// DocumentProcessor.remove_documents: documents taken out of the library with
// their stored chunks, their owner's knowledge-graph data, their extracted
// page images and the folders the removal leaves empty. The store and the
// graph processor are the processor's, reached through RemovalPorts
// (module/bind_library.cpp); the file system is worked relative to the opened
// documents root, never through a link.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "plugins/rag/docmill/store/removal_rows.hpp"

namespace docmill::library {

// What a group's removal asks the store for in one transaction.
struct RowRemoval {
    std::vector<std::string> lock_keys;                       // store::removal_lock_keys, in order
    std::vector<store::SpelledDocument> documents;            // each with its own source
    std::optional<std::string> owner;                         // nullopt: every owner's rows
    store::JudgeRows judge;                                   // the rows to delete of what was found
    store::BeforeCommit before_commit;                        // told the transaction's id
    std::optional<store::StoreShape> *store_shape = nullptr;  // the removal's, kept for its later groups
};

class RemovalPorts {
  public:
    virtual ~RemovalPorts() = default;
    // The documents root of freshly read settings (`rag_docs_path`).
    virtual std::string documents_root() = 0;
    // The `ids` list of the store's chunks that match `where`. Throws when the
    // lookup failed: an empty list means there are none.
    virtual common::Value chunk_ids(const common::Value &where) = 0;
    // Deletes the chunks with these ids, in one call; how many went when the
    // store says. Throws when the delete failed.
    virtual std::optional<int64_t> delete_chunks(const common::Value &ids) = 0;
    // Of these stored sources, those whose documents have rows of `owner`
    // (nullopt: of any owner) in `library`, in one lookup
    // (store::sources_with_rows). Throws when the lookup failed. A store the
    // host put in place tells each source's own rows alone, by chunk_ids.
    virtual std::set<std::string> sources_with_rows(const std::vector<std::string> &sources,
                                                    const std::optional<std::string> &owner,
                                                    const store::Library &library);
    // A group's rows taken out in one transaction (store::remove_document_rows):
    // its locks, the lookup of what is stored for each document under any
    // owner and spelling of the root, `judge`'s choice deleted. How many rows
    // of each source went. Throws when nothing was deleted, and
    // store::DeletionOutcomeUnknown when that cannot be told. A store the
    // host put in place takes locks of none and tells each document's own
    // source alone, its owner untold; the choice goes by chunk_ids and
    // delete_chunks, source by source.
    virtual std::map<std::string, int64_t> remove_rows(const RowRemoval &removal);
    // The status of a removal's transaction by its id (store::transaction_status);
    // nullopt where the store cannot tell. Throws when it could not be asked.
    virtual std::optional<std::string> transaction_status(const std::string &txid);
    // The graph processor's deletion of `sources`, limited to `owner`'s data;
    // its answer as it gives it.
    virtual common::Value delete_graph_data(const std::vector<std::string> &sources, const std::string &owner) = 0;
};

// One entry of the request's paths.
struct RemovalPath {
    std::optional<std::string> text;  // nullopt: not a text
    std::string kind;                 // its type's name, for the error of a non-text entry
    std::string shown;                // its str(), for the log line of an error
};

struct RemovalRequest {
    bool paths_given = true;                 // file_paths was not None
    std::vector<RemovalPath> paths;          // a single text already made a list of one
    std::optional<std::string> paths_error;  // file_paths could not be gone through
    bool user_id_given = false;              // user_id was not None
    std::optional<std::string> user_id;      // nullopt when not given or not a text
    std::string user_id_kind;                // the type's name of a user_id that is not a text
    // The whole library as the scope must be asked for.
    bool all_users = false;
};

struct RemovalOutcome {
    // The RemovalResult. Keys `file_paths`, `user_id` and `path` hold
    // placeholders: the binding puts the caller's own values there.
    common::Value result;
    std::optional<size_t> path_index;  // the entry a path-error names
};

RemovalOutcome remove_documents(const RemovalRequest &request, RemovalPorts &ports);

}  // namespace docmill::library
