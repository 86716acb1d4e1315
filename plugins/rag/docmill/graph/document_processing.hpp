// Feeding one text into the knowledge graph: the text is cut with a recursive
// character splitter, each chunk goes through the extraction in turn (labelled
// with the document's name and written for the call's owner), and community
// detection runs once at the end when relationships were found. Callers that
// feed a document chunk by chunk defer the detection and run it once after the
// last chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace docmill::graph {

// GraphDocInput as read: `filename` absent is nullopt; `file_path` and
// `content` are the empty text when absent.
struct GraphDocInput {
    std::optional<common::Value> filename;
    common::Value file_path = "";
    common::Value content = "";
};

class DocumentGraphPorts {
  public:
    virtual ~DocumentGraphPorts() = default;
    // _current_filename and _current_filepath of the processor.
    virtual void set_current(const std::string &document_name, const common::Value &file_path) = 0;
    // One chunk's extraction: the GraphExtraction map, or nullopt for the empty list.
    virtual std::optional<common::Value> extract(const std::string &chunk, const std::string &chunk_id,
                                                 const std::optional<std::string> &user_id,
                                                 const std::string &document_name) = 0;
    // Detection on the processor's store for `user_id`; the number of
    // communities. Throws when there is no store.
    virtual size_t detect_communities(const std::optional<std::string> &user_id) = 0;
};

struct DocumentGraphOptions {
    int64_t chunk_size = 1200;
    int64_t chunk_overlap = 100;
    bool community_detection = true;
    // The caller detects once after the document's last chunk.
    bool defer_detection = false;
};

struct DocumentGraphResult {
    bool success = false;
    std::string filename;  // the document name
    int64_t chunks_processed = 0;
    common::Value entities = common::Value::array();
    common::Value relationships = common::Value::array();
    bool detected = false;           // detection ran in this call
    bool detection_owed = false;     // deferred: relationships were found and detection is on
    common::Value failure_filename;  // the input's `filename`, or "unknown" when absent
    std::string error;
};

// The document's name: `filename` when true, else the base name of a path
// that is neither empty nor "unknown", else "unknown".
std::string document_name(const GraphDocInput &input);

// The whole call; never throws an ordinary error (a failure is logged and
// answered as the failure form).
DocumentGraphResult process_graph_document(DocumentGraphPorts &ports, const GraphDocInput &input,
                                           const std::optional<std::string> &user_id,
                                           const DocumentGraphOptions &options);

}  // namespace docmill::graph
