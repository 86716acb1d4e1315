// Deletion of several documents' graph data for one owner: each source in
// turn through the store's document deletion, every outcome logged, one
// summary (GraphDeletionSummary) of all of them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace docmill::graph {

// What the store answered for one source (its GraphDeletionCounts as read).
struct SourceOutcome {
    bool success = false;
    int64_t entities = 0;
    int64_t relationships = 0;
    int64_t communities = 0;
    std::optional<std::string> message;  // absent: the reason is "알 수 없는 오류"
};

// One source's deletion; null when the processor has no store.
using SourceDeletion = std::function<SourceOutcome(const std::string &source)>;

// `sources` as the caller gave them (texts; any other value fails the call
// when it is reached). A raised failure stops the loop: the failure map
// {status: "error", message} is answered, and what earlier sources deleted stays deleted.
// `input_error`: the sources could not be read as a list (it fails the call).
common::Value delete_document_data(const SourceDeletion &deletion, const std::vector<common::Value> &sources,
                                   const std::optional<std::string> &input_error = std::nullopt);

}  // namespace docmill::graph
