// ExtractResult: what text extraction hands back for one file, as a tagged
// variant. Values that come from the host and go back to it unread (page
// documents, spreadsheet chunk sets, converter metadata) stay opaque HostValues;
// the binding turns the whole result into Python objects at the edge.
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

struct NoResult {};

struct TextResult {
    std::string text;
};

// {"page_documents": the host's list, "text": None}
struct PageDocumentsResult {
    HostRef page_documents;
};

// {"chunks": records, "meta": ...}. Records are ChunkRecord maps as split_text
// gave them; "meta" is a record of ours or the converter's own value.
struct ChunkSetResult {
    std::vector<common::Value> chunks;
    std::variant<common::Value, HostRef> meta;
};

// {"use_durivov" | "use_paddleocr": True, "file_path": ..., ["original_filename": ...]}
struct HandoffMarker {
    enum class Processor { DURIVOV, PADDLEOCR };
    Processor processor = Processor::DURIVOV;
    std::string file_path;
    std::optional<std::string> original_filename;
};

// A host value returned as it came (a spreadsheet TableChunkSet, or whatever a
// PDF reader's text mode gave that is not text).
struct HostResult {
    HostRef value;
};

using ExtractResult =
    std::variant<NoResult, TextResult, PageDocumentsResult, ChunkSetResult, HandoffMarker, HostResult>;

// The route chunk set: records with {"source_file_type": ext}.
ExtractResult route_chunk_set(std::vector<common::Value> chunks, const std::string &ext);

// What a route that may give up returns: nullopt means "go on with the next step".
using RouteOutcome = std::optional<ExtractResult>;

}  // namespace docmill::extract
