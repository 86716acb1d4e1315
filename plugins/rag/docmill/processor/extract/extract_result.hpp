// ExtractResult: what text extraction hands back for one file, as a tagged
// variant. Values that come from the host and go back to it unread (page
// documents, spreadsheet chunk sets, converter metadata) stay opaque HostValues;
// the binding turns the whole result into Python objects at the edge.
//
// Ingestion consumes the same variant. What it needs of a host value (the
// pages' text, a converter's metadata, a map's size and type name) is read at
// the binding edge into the fields below before ingestion sees the result, as
// is a result that a replaced extract_text gave in its Python shape.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace docmill::extract {

// A host object held for the caller and returned unchanged. The binding's
// subclass owns a Python reference; tests use their own.
struct HostValue {
    virtual ~HostValue() = default;
};
using HostRef = std::shared_ptr<const HostValue>;

// Nothing: None, or any value Python holds false ("" among them).
struct NoResult {};

struct TextResult {
    std::string text;
};

// One page of a page-document result.
struct PageDocument {
    std::string text;                                  // page_content
    common::Value metadata = common::Value::object();  // the page's metadata map
};

// {"page_documents": the host's list, "text": None}
struct PageDocumentsResult {
    HostRef page_documents;
    std::vector<PageDocument> pages{};  // the list as ingestion reads it
    size_t entries = 2;                 // entries of the map the result is
};

// {"chunks": records, "meta": ...}. Records are ChunkRecord maps as split_text
// gave them; "meta" is a record of ours or the converter's own value, absent
// only where a host's map had none.
struct ChunkSetResult {
    std::vector<common::Value> chunks{};
    std::optional<std::variant<common::Value, HostRef>> meta{};
    // A host's `chunks` value that was no list, as recorded (the batch reader
    // keeps it; the result then holds no chunks).
    std::optional<common::Value> unlisted_chunks{};
    size_t entries = 2;  // entries of the map the result is
};

// The chunk set's meta as a record; null when it has none or only a host
// value nobody read.
const common::Value *meta_record(const ChunkSetResult &set);

// {"use_durivov" | "use_paddleocr": True, "file_path": ..., ["original_filename": ...]}
struct HandoffMarker {
    enum class Processor { DURIVOV, PADDLEOCR };
    Processor processor = Processor::DURIVOV;
    std::string file_path;
    std::optional<std::string> original_filename;
    // The whole marker as the page routes read it: the fields above as a
    // record (the paths as the file system's bytes), or every entry of a
    // host's marker map (whose fields above are then left empty).
    common::Value record = common::Value::object();
};

// A marker of the routes, its record made from its fields.
HandoffMarker handoff_marker(HandoffMarker::Processor processor, std::string file_path,
                             std::optional<std::string> original_filename = std::nullopt);

// A host value returned as it came (a spreadsheet TableChunkSet, or whatever a
// PDF reader's text mode gave that is not text), or a host's map of no shape
// extraction knows.
struct HostResult {
    HostRef value;
    std::string type_name = "object";  // the value's type, as a message names it
    size_t entries = 0;                // entries of a map value
};

using ExtractResult =
    std::variant<NoResult, TextResult, PageDocumentsResult, ChunkSetResult, HandoffMarker, HostResult>;

// The route chunk set: records with {"source_file_type": ext}.
ExtractResult route_chunk_set(std::vector<common::Value> chunks, const std::string &ext);

// What a route that may give up returns: nullopt means "go on with the next step".
using RouteOutcome = std::optional<ExtractResult>;

}  // namespace docmill::extract
