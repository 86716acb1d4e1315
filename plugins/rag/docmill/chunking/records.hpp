// The two records of the chunking engine: a page item handed in and
// a chunk record handed out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace docmill::chunking {

// One item of `page_texts`: a Document (an object carrying `page_content` and
// `metadata`) or any other item, which stands for its page by its text form.
struct PageItem {
    std::string text;  // page_content, or str() of a non-Document item
    bool is_document = false;
    // The metadata values the engine reads, as found: absent when the
    // key is missing, a null value when the key holds None. The metadata object
    // itself stays with the caller (ChunkRecord::metadata_item).
    std::optional<common::Value> metadata_page;
    std::optional<common::Value> metadata_page_number;
};

// One chunk of the result. Keys come out in the order text, page, total_pages,
// sub_chunk, fallback, metadata, each only when present.
struct ChunkRecord {
    std::string text;
    common::Value page = 1;  // a page number as found, so any value (page metadata is taken unchanged)
    int64_t total_pages = 1;
    std::optional<common::Value> sub_chunk;  // an integer or null when present
    bool fallback = false;                   // the key is present (true) only when set
    std::optional<common::Value> metadata;   // a map when present
    // Records of page items carry the item's own metadata map: the binding puts the
    // caller's object there, unchanged. Index into page_texts.
    std::optional<size_t> metadata_item;
};

// The record as an ordered map (metadata_item is left to the binding: it becomes
// an empty map here).
common::Value record_to_value(const ChunkRecord &record);

}  // namespace docmill::chunking
