// Subword models of the tokenizers: WordPiece (BERT), Unigram (SentencePiece,
// XLM-RoBERTa) and byte-pair encoding (byte-level BPE). Read-only after
// loading; every call works on its own buffers, so threads share one model.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

namespace docmill::models::tok {

class SubwordModel {
  public:
    virtual ~SubwordModel() = default;
    // Appends the ids of one pre-tokenised word.
    virtual void encode_word(const std::string &word, std::vector<int32_t> &ids) const = 0;
    virtual std::string id_to_token(int32_t id) const = 0;
    virtual std::optional<int32_t> token_to_id(const std::string &token) const = 0;
    virtual size_t vocab_size() const = 0;
    // Bytes on either side of a cut inside a word that keeps_cut reads; 0
    // when it cannot tell.
    virtual size_t cut_context() const { return 0; }
    // True when the ids of `word` begin those of word + t for every t that
    // begins `after`, and for every t that `after` begins when it holds
    // cut_context() bytes.
    virtual bool keeps_cut(std::string_view word, std::string_view after) const { return false; }
};

// From tokenizer.json's "model" entry. Throws common::ValueError for other kinds.
std::unique_ptr<SubwordModel> make_subword_model(const common::Value &spec);

// BERT's WordPiece over a plain vocabulary (vocab.txt order gives the ids).
std::unique_ptr<SubwordModel> make_wordpiece(std::vector<std::string> vocab, const std::string &unk_token,
                                             const std::string &prefix = "##", size_t max_chars = 100);

// Byte trie over the pieces of a vocabulary: every vocabulary piece that is a
// prefix of a text, shortest first.
class PieceTrie {
  public:
    void build(const std::vector<std::pair<std::string, int32_t>> &pieces);
    template <class F>
    void prefixes(std::string_view text, F &&found) const {
        uint32_t node = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            node = child(node, static_cast<unsigned char>(text[i]));
            if (node == NONE) return;
            if (nodes_[node].value >= 0) found(i + 1, nodes_[node].value);
        }
    }

  private:
    static constexpr uint32_t NONE = 0xFFFFFFFFu;
    struct Node {
        uint32_t first_edge = 0;
        uint32_t edge_count = 0;
        int32_t value = -1;
    };
    struct Edge {
        unsigned char byte;
        uint32_t node;
    };
    uint32_t child(uint32_t node, unsigned char byte) const;
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
};

}  // namespace docmill::models::tok
