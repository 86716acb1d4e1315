// The embedding-based semantic splitter of the facility: sentences
// are embedded with their neighbours, and a chunk ends where the cosine distance
// to the next sentence group is above a threshold (the usual breakpoint rule).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/rag/docmill/chunking/embeddings.hpp"
#include "plugins/rag/docmill/chunking/text_splitter.hpp"

namespace docmill::chunking {

enum class BreakpointThreshold { PERCENTILE, STANDARD_DEVIATION, INTERQUARTILE, GRADIENT };

// The options of SemanticChunker with its defaults; split_text passes only `embeddings`.
struct SemanticChunkerParams {
    int buffer_size = 1;
    BreakpointThreshold threshold_type = BreakpointThreshold::PERCENTILE;
    std::optional<double> threshold_amount;  // default: 95, 3, 1.5 or 95 by type
    std::optional<int> number_of_chunks;
    std::string sentence_split_regex = R"((?<=[.?!])\s+)";
    std::optional<size_t> min_chunk_size;  // code points
};

class SemanticChunker : public TextSplitter {
  public:
    explicit SemanticChunker(std::shared_ptr<const Embeddings> embeddings, SemanticChunkerParams params = {});
    std::vector<std::string> split_text(std::string_view text) const override;

  private:
    std::shared_ptr<const Embeddings> embeddings_;
    SemanticChunkerParams params_;
    common::regex::Regex sentence_split_;
};

// numpy.percentile with linear interpolation (values need not be sorted).
double percentile(std::vector<double> values, double q);

}  // namespace docmill::chunking
