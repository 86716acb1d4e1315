// The embedding model as the semantic splitter sees it: texts in, one vector per
// text out, in order. The model itself comes from the models group; tests use a
// deterministic stand-in.
#pragma once

#include <string>
#include <vector>

namespace docmill::chunking {

class Embeddings {
  public:
    virtual ~Embeddings() = default;
    // Called without the GIL; throws on failure.
    virtual std::vector<std::vector<float>> embed_documents(const std::vector<std::string> &texts) const = 0;
};

}  // namespace docmill::chunking
