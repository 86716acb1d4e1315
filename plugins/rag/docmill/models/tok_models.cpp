/*
 * Turns one pre-tokenised word into vocabulary ids in one of three ways: greedy longest match,
 * best-scoring segmentation, or ranked pair merging. make_subword_model reads the model's JSON,
 * picks the way and hands a filled Vocab to the matching class; make_wordpiece does so from a
 * plain list. Each class prepares its tables in its constructor, and encode_word then only reads
 * them, appending to the caller's list and leaving the ids already there alone. The scored
 * segmentation finds its candidate pieces through PieceTrie, which has to be built before prefixes
 * is called on it.
 */
#include "plugins/rag/docmill/models/tok_models.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <queue>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/models/tok_pretokenizers.hpp"

namespace docmill::models::tok {
namespace {

using common::text::cp_len;
using common::text::next_cp;

// Ids may arrive in any order and leave gaps. A gap holds an empty string and still counts in
// size(): ids 0 and 3 alone give a size of 4.
class Vocab {
  public:
    void add(const std::string &token, int32_t id) {
        if (id < 0) throw common::ValueError("negative token id in vocabulary");
        if (static_cast<size_t>(id) >= tokens_.size()) tokens_.resize(static_cast<size_t>(id) + 1);
        tokens_[static_cast<size_t>(id)] = token;
        // emplace keeps the first id of a repeated token, while tokens_ lists it under both: "a"
        // added as 0 and then 5 is found as 0, yet token(5) is "a" too.
        ids_.emplace(token, id);
    }
    std::optional<int32_t> find(const std::string &t) const {
        auto it = ids_.find(t);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }
    // An id out of range gives an empty string, the same answer as a gap.
    std::string token(int32_t id) const {
        return id >= 0 && static_cast<size_t>(id) < tokens_.size() ? tokens_[static_cast<size_t>(id)] : std::string();
    }
    size_t size() const { return tokens_.size(); }

  private:
    std::vector<std::string> tokens_;
    std::unordered_map<std::string, int32_t> ids_;
};

// Greedy longest-match-first; a word with any unmatched rest is one unknown token.
class WordPiece : public SubwordModel {
  public:
    WordPiece(Vocab vocab, const std::string &unk, std::string prefix, size_t max_chars)
        : vocab_(std::move(vocab)), prefix_(std::move(prefix)), max_chars_(max_chars) {
        // Looked up once here, so encode_word can push the unknown id without a check of its own.
        auto u = vocab_.find(unk);
        if (!u) throw common::ValueError("WordPiece vocabulary lacks its unknown token " + unk);
        unk_id_ = *u;
    }

    // Takes the longest piece that starts the word, then the longest that starts the rest, and
    // never revises a choice. With "un", "##a" and "##able", the word "unable" is tried whole,
    // then shortened down to "un"; the rest matches "##able" before "##a" is tried. An empty word
    // adds nothing.
    void encode_word(const std::string &word, std::vector<int32_t> &ids) const override {
        // Counted in code points, not bytes: a word of exactly max_chars_ is still split. The
        // limit also bounds the search below, whose lookups can grow with the square of the
        // length.
        if (cp_len(word) > max_chars_) {
            ids.push_back(unk_id_);
            return;
        }
        size_t mark = ids.size();
        size_t start = 0;
        std::vector<size_t> bounds;  // code-point boundaries (bytes)
        for (size_t p = 0; p < word.size();) {
            bounds.push_back(p);
            next_cp(word, p);
        }
        // The word's end closes the list, so n characters have n + 1 bounds and the last piece
        // needs no special case.
        bounds.push_back(word.size());
        size_t start_idx = 0;
        while (start_idx + 1 < bounds.size()) {
            start = bounds[start_idx];
            std::optional<int32_t> found;
            size_t end_idx = bounds.size() - 1;
            // The end steps back a whole character at a time, so no lookup is made with half a
            // UTF-8 sequence.
            for (; end_idx > start_idx; --end_idx) {
                std::string sub = word.substr(start, bounds[end_idx] - start);
                if (start > 0) sub = prefix_ + sub;
                if ((found = vocab_.find(sub))) break;
            }
            if (!found) {
                // Withdraws the pieces already found for this word; ids of earlier words lie
                // before `mark` and stay.
                ids.resize(mark);
                ids.push_back(unk_id_);
                return;
            }
            ids.push_back(*found);
            // After the break end_idx is the end of the match, at least one character past
            // start_idx, so the loop moves forward.
            start_idx = end_idx;
        }
    }
    std::string id_to_token(int32_t id) const override { return vocab_.token(id); }
    std::optional<int32_t> token_to_id(const std::string &t) const override { return vocab_.find(t); }
    size_t vocab_size() const override { return vocab_.size(); }
    // A word too long to split is one unknown token, however long it grows.
    size_t cut_context() const override { return (max_chars_ + 1) * 4; }
    // What follows does not matter: a word over the limit stays over it when it grows. cut_context
    // allows four bytes, the longest UTF-8 form, for each of max_chars_ + 1 characters, which is
    // 404 bytes for a limit of 100.
    bool keeps_cut(std::string_view word, std::string_view) const override { return cp_len(word) > max_chars_; }

  private:
    Vocab vocab_;
    std::string prefix_;
    size_t max_chars_;
    int32_t unk_id_ = 0;
};

// Viterbi over every vocabulary piece that fits; characters no piece covers
// become the unknown token (neighbouring ones fused into one), or byte tokens
// when the model falls back to bytes.
class Unigram : public SubwordModel {
  public:
    // Expects one score per vocabulary id, since scores_ is indexed by id here and in encode_word.
    Unigram(Vocab vocab, std::vector<double> scores, std::optional<int32_t> unk_id, bool byte_fallback)
        : vocab_(std::move(vocab)), scores_(std::move(scores)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
        std::vector<std::pair<std::string, int32_t>> pieces;
        double min_score = std::numeric_limits<double>::infinity();
        for (size_t i = 0; i < vocab_.size(); ++i) {
            pieces.emplace_back(vocab_.token(static_cast<int32_t>(i)), static_cast<int32_t>(i));
            min_score = std::min(min_score, scores_[i]);
        }
        // An unknown character scores 10 below the worst piece: a lowest score of -12.5 gives
        // -22.5. An empty vocabulary gives -10 rather than infinity.
        unk_score_ = (vocab_.size() ? min_score : 0.0) - 10.0;
        for (const auto &p : pieces) longest_ = std::max(longest_, p.first.size());
        trie_.build(pieces);
        if (byte_fallback_) {
            // All 256 byte tokens must exist, so that encode_word can index byte_ids_ with any
            // byte. A name such as "<0xFF>" takes six characters and the terminator, which fits
            // the buffer.
            for (int b = 0; b < 256; ++b) {
                char name[8];
                std::snprintf(name, sizeof name, "<0x%02X>", b);
                auto id = vocab_.find(name);
                if (!id) throw common::ValueError("Unigram byte fallback lacks the byte tokens");
                byte_ids_[b] = *id;
            }
        }
    }

    // best[p] holds the best score for the first p bytes and the last piece that reaches p; the
    // forward pass fills it and the walk back reads the pieces out. With "a" and "b" at -1 and
    // "ab" at -1.5, best[2] is first set to -1.5 from position 0; "a" then "b" comes to -2 and
    // does not replace it.
    void encode_word(const std::string &text, std::vector<int32_t> &ids) const override {
        const size_t n = text.size();
        if (n == 0) return;
        struct Best {
            double score = 0;
            // -1 marks a position not reached yet. The score alone could not tell, as its initial
            // 0 would beat negative candidates.
            int64_t start = -1;
            int32_t id = -1;
        };
        std::vector<Best> best(n + 1);
        best[0].start = 0;
        size_t pos = 0;
        while (pos < n) {
            size_t next = pos;
            next_cp(text, next);
            const size_t char_len = next - pos;
            const double here = best[pos].score;
            bool single = false;
            trie_.prefixes(std::string_view(text).substr(pos), [&](size_t len, int32_t id) {
                Best &target = best[pos + len];
                double cand = here + scores_[static_cast<size_t>(id)];
                // The comparison is strict, so on a tie the candidate found first stays: the one
                // that starts further left, with the longer last piece.
                if (target.start < 0 || cand > target.score) {
                    target.score = cand;
                    target.start = static_cast<int64_t>(pos);
                    target.id = id;
                }
                if (len == char_len) single = true;
            });
            // A longer piece starting here is not enough. Without a step of exactly one character
            // the next position might stay unreached, and the later steps and the walk back rely
            // on every character boundary having a score and a start.
            if (!single) {
                // Byte fallback needs the unknown id as well: it marks the uncovered characters on
                // the path, and byte tokens replace it only at the end.
                if (!unk_id_)
                    throw common::ValueError("Unigram model without an unknown token met an unknown character");
                Best &target = best[pos + char_len];
                double cand = here + unk_score_;
                if (target.start < 0 || cand > target.score) {
                    target.score = cand;
                    target.start = static_cast<int64_t>(pos);
                    target.id = *unk_id_;
                }
            }
            pos = next;
        }
        // Walk back from the end, fusing runs of unknown pieces.
        std::vector<std::pair<size_t, size_t>> spans;  // [start, end)
        std::vector<int32_t> path;
        size_t end = n;
        // Each start lies before its end, so the walk reaches 0. It meets the pieces last to
        // first, hence the two reversals.
        while (end > 0) {
            const Best &b = best[end];
            spans.emplace_back(static_cast<size_t>(b.start), end);
            path.push_back(b.id);
            end = static_cast<size_t>(b.start);
        }
        std::reverse(spans.begin(), spans.end());
        std::reverse(path.begin(), path.end());
        for (size_t i = 0; i < path.size(); ++i) {
            if (unk_id_ && path[i] == *unk_id_) {
                // i to j is a run of unknown pieces. Byte fallback gives one token per byte of the
                // run, so an unknown "é" (C3 A9) becomes <0xC3> and <0xA9>; otherwise the whole
                // run gives one id.
                size_t j = i;
                while (j + 1 < path.size() && path[j + 1] == *unk_id_) ++j;
                if (byte_fallback_) {
                    for (size_t b = spans[i].first; b < spans[j].second; ++b)
                        ids.push_back(byte_ids_[static_cast<unsigned char>(text[b])]);
                } else {
                    ids.push_back(*unk_id_);
                }
                i = j;
            } else {
                ids.push_back(path[i]);
            }
        }
    }
    std::string id_to_token(int32_t id) const override { return vocab_.token(id); }
    std::optional<int32_t> token_to_id(const std::string &t) const override { return vocab_.find(t); }
    size_t vocab_size() const override { return vocab_.size(); }

    // When no piece spans the cut, every segmentation of the longer word
    // passes through it, and the best ones reach it as they do in `word`:
    // Viterbi scores there depend only on what lies before. Unknown pieces
    // fused across the cut still begin with those of `word`.
    size_t cut_context() const override { return longest_; }
    // Looks for a piece that starts before the cut and ends after it. With a longest piece of 3
    // bytes, "abcde" cut before "fgh" is checked as "cdefgh" with the cut at 3: a piece "ef" ends
    // at 4 and makes the answer false, while "de" ends at 3 and does not.
    bool keeps_cut(std::string_view word, std::string_view after) const override {
        std::string around;
        // Going back longest_ bytes is enough, since a piece starting earlier ends at the cut or
        // before it. When this lands inside a character, the loop moves on to the next one; the
        // skipped character began too far back to matter.
        size_t from = word.size() > longest_ ? word.size() - longest_ : 0;
        while (from < word.size() && (static_cast<unsigned char>(word[from]) & 0xC0) == 0x80) ++from;
        around.append(word.substr(from));
        const size_t cut = around.size();
        around.append(after.substr(0, longest_));
        bool spans = false;
        for (size_t pos = 0; pos < cut && !spans; next_cp(around, pos))
            trie_.prefixes(std::string_view(around).substr(pos),
                           [&](size_t len, int32_t) { spans |= pos + len > cut; });
        return !spans;
    }

  private:
    Vocab vocab_;
    std::vector<double> scores_;
    std::optional<int32_t> unk_id_;
    bool byte_fallback_;
    double unk_score_ = 0;
    size_t longest_ = 0;  // bytes of the longest piece
    PieceTrie trie_;
    int32_t byte_ids_[256] = {};
};

// Byte-pair encoding: start from characters (with the continuing prefix and the
// end-of-word suffix), then apply the lowest-ranked merge, leftmost first.
class Bpe : public SubwordModel {
  public:
    Bpe(Vocab vocab, std::map<std::pair<std::string, std::string>, int32_t> ranks, std::optional<int32_t> unk_id,
        std::string prefix, std::string suffix, bool fuse_unk, bool byte_fallback, bool ignore_merges)
        : vocab_(std::move(vocab)),
          unk_id_(unk_id),
          prefix_(std::move(prefix)),
          suffix_(std::move(suffix)),
          fuse_unk_(fuse_unk),
          byte_fallback_(byte_fallback),
          ignore_merges_(ignore_merges) {
        // The separator keeps the pairs ("a", "bc") and ("ab", "c") from sharing a key.
        // merge_symbols has to build its keys in the same form.
        for (auto &[pair, rank] : ranks) ranks_.emplace(pair.first + '\x1f' + pair.second, rank);
    }

    // With prefix "##" and suffix "</w>", "low" starts as "l", "##o", "##w</w>"; a one-character
    // word takes the suffix only. The symbols left after merging are looked up one by one, and
    // those not in the vocabulary go to byte tokens, the unknown token or nothing.
    void encode_word(const std::string &word, std::vector<int32_t> &ids) const override {
        if (word.empty()) return;
        if (ignore_merges_) {
            // A word that is itself in the vocabulary is taken whole; otherwise the merges are
            // used after all.
            if (auto id = vocab_.find(word)) {
                ids.push_back(*id);
                return;
            }
        }
        std::vector<std::string> symbols;
        std::vector<size_t> starts;
        for (size_t p = 0; p < word.size();) {
            starts.push_back(p);
            next_cp(word, p);
        }
        for (size_t i = 0; i < starts.size(); ++i) {
            size_t e = i + 1 < starts.size() ? starts[i + 1] : word.size();
            std::string s = word.substr(starts[i], e - starts[i]);
            if (i > 0) s = prefix_ + s;
            if (i + 1 == starts.size()) s += suffix_;
            symbols.push_back(std::move(s));
        }
        merge_symbols(symbols);
        bool last_unk = false;
        for (const auto &s : symbols) {
            if (auto id = vocab_.find(s)) {
                ids.push_back(*id);
                last_unk = false;
                continue;
            }
            if (byte_fallback_) {
                // All or nothing: the bytes are collected aside and added only when each has its
                // token, so a missing one leads to the unknown token with no partial output.
                bool all = true;
                std::vector<int32_t> bytes;
                for (unsigned char b : s) {
                    char name[8];
                    std::snprintf(name, sizeof name, "<0x%02X>", b);
                    auto id = vocab_.find(name);
                    if (!id) {
                        all = false;
                        break;
                    }
                    bytes.push_back(*id);
                }
                if (all) {
                    ids.insert(ids.end(), bytes.begin(), bytes.end());
                    last_unk = false;
                    continue;
                }
            }
            if (!unk_id_) continue;  // no unknown token: the piece is dropped, as the tokenizers do
            // Only neighbouring unknown symbols fuse; last_unk is cleared as soon as a symbol
            // yields real ids.
            if (fuse_unk_ && last_unk) continue;
            ids.push_back(*unk_id_);
            last_unk = true;
        }
    }
    std::string id_to_token(int32_t id) const override { return vocab_.token(id); }
    std::optional<int32_t> token_to_id(const std::string &t) const override { return vocab_.find(t); }
    size_t vocab_size() const override { return vocab_.size(); }

  private:
    // Applies the lowest-ranked merge, leftmost first, until none applies.
    // Candidate pairs wait in a queue by (rank, position) and are checked
    // against the symbols still there when they come up: the same merges in
    // the same order as rescanning the word each time, in n log n.
    void merge_symbols(std::vector<std::string> &symbols) const {
        constexpr size_t NONE = std::numeric_limits<size_t>::max();
        const size_t n = symbols.size();
        // The symbols form a linked list over fixed slots, so a merge moves nothing and positions
        // in the queue stay valid. version counts how often a slot's text has grown.
        std::vector<size_t> prev(n), next(n), version(n, 0);
        std::vector<bool> alive(n, true);
        for (size_t i = 0; i < n; ++i) {
            prev[i] = i ? i - 1 : NONE;
            next[i] = i + 1 < n ? i + 1 : NONE;
        }
        struct Candidate {
            int32_t rank;
            size_t left, right, left_version, right_version;
            // With std::greater the queue gives the lowest rank first and, among equal ranks, the
            // leftmost pair: "aaa" with a merge for two "a" becomes "aa", "a".
            bool operator>(const Candidate &o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
        };
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
        auto offer = [&](size_t left) {
            if (left == NONE || next[left] == NONE) return;
            size_t right = next[left];
            auto it = ranks_.find(symbols[left] + '\x1f' + symbols[right]);
            if (it != ranks_.end()) queue.push({it->second, left, right, version[left], version[right]});
        };
        for (size_t i = 0; i + 1 < n; ++i) offer(i);
        while (!queue.empty()) {
            Candidate c = queue.top();
            queue.pop();
            // Outdated candidates are skipped here instead of being removed from the queue. Take
            // "a", "b", "c" where "b"+"c" ranks 0 and "a"+"b" ranks 1: after the first merge slot
            // 1 holds "bc", still alive and still next to slot 0, and only its version shows that
            // the waiting "a"+"b" no longer exists.
            if (!alive[c.left] || !alive[c.right] || next[c.left] != c.right || version[c.left] != c.left_version ||
                version[c.right] != c.right_version)
                continue;
            // The left slot takes the joined text and the right one leaves the list. The right
            // half loses its continuing prefix, so "l" and "##o" give "lo", not "l##o".
            symbols[c.left] += strip_prefix(symbols[c.right]);
            ++version[c.left];
            alive[c.right] = false;
            next[c.left] = next[c.right];
            if (next[c.right] != NONE) prev[next[c.right]] = c.left;
            // Only the pairs on either side of the grown symbol are new; other waiting candidates
            // remain valid. offer ignores a missing neighbour at the ends of the word.
            offer(prev[c.left]);
            offer(c.left);
        }
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!alive[i]) continue;
            // Survivors move down in slot order, which is word order. The check avoids moving a
            // string onto itself.
            if (kept != i) symbols[kept] = std::move(symbols[i]);
            ++kept;
        }
        symbols.resize(kept);
    }

    std::string strip_prefix(const std::string &s) const {
        if (!prefix_.empty() && common::text::starts_with(s, prefix_)) return s.substr(prefix_.size());
        return s;
    }

    Vocab vocab_;
    std::unordered_map<std::string, int32_t> ranks_;
    std::optional<int32_t> unk_id_;
    std::string prefix_, suffix_;
    bool fuse_unk_, byte_fallback_, ignore_merges_;
};

// A null value counts as absent and gives the fallback; an empty string in the file is kept as it
// is.
std::string text_or(const common::Value &spec, const char *key, const std::string &fallback) {
    if (!spec.contains(key) || spec[key].is_null()) return fallback;
    return spec[key].get<std::string>();
}

bool flag(const common::Value &spec, const char *key, bool fallback) {
    if (!spec.contains(key) || spec[key].is_null()) return fallback;
    return spec[key].get<bool>();
}

}  // namespace

// Each Range is a node with the sorted pieces that share its first `depth` bytes. For "a", "ab"
// and "b" the root is node 0 with edges to 1 ("a") and 2 ("b"), and the next level adds node 3
// ("ab") under 1. Earlier contents are discarded.
void PieceTrie::build(const std::vector<std::pair<std::string, int32_t>> &pieces) {
    // Sorted pieces let the trie be laid out breadth by breadth in one pass per level.
    std::vector<std::pair<std::string, int32_t>> sorted(pieces);
    // Sorting puts pieces with a common prefix side by side, the shortest first, and orders bytes
    // as unsigned values. The grouping below and the binary search in child depend on this.
    std::sort(sorted.begin(), sorted.end());
    nodes_.assign(1, Node{});
    edges_.clear();
    struct Range {
        uint32_t node;
        size_t begin, end, depth;
    };
    std::vector<Range> level{{0, 0, sorted.size(), 0}};
    while (!level.empty()) {
        std::vector<Range> next;
        for (const Range &r : level) {
            size_t i = r.begin;
            // A piece listed more than once keeps its lowest id. An empty piece ends at the root,
            // whose value prefixes does not report.
            while (i < r.end && sorted[i].first.size() == r.depth) {  // pieces ending here
                if (nodes_[r.node].value < 0 || sorted[i].second < nodes_[r.node].value)
                    nodes_[r.node].value = sorted[i].second;
                ++i;
            }
            // A node's edges are all added before the next node's turn, so a first index and a
            // count describe them.
            nodes_[r.node].first_edge = static_cast<uint32_t>(edges_.size());
            while (i < r.end) {
                unsigned char b = static_cast<unsigned char>(sorted[i].first[r.depth]);
                size_t j = i;
                while (j < r.end && static_cast<unsigned char>(sorted[j].first[r.depth]) == b) ++j;
                uint32_t child = static_cast<uint32_t>(nodes_.size());
                // This may reallocate nodes_, so nodes are reached by index throughout and no
                // reference is held across it.
                nodes_.push_back(Node{});
                edges_.push_back(Edge{b, child});
                next.push_back({child, i, j, r.depth + 1});
                i = j;
            }
            nodes_[r.node].edge_count = static_cast<uint32_t>(edges_.size()) - nodes_[r.node].first_edge;
        }
        level = std::move(next);
    }
}

// Binary search within the node's own slice of edges_. A leaf has an empty slice and gives NONE.
uint32_t PieceTrie::child(uint32_t node, unsigned char byte) const {
    const Node &n = nodes_[node];
    const Edge *begin = edges_.data() + n.first_edge;
    const Edge *end = begin + n.edge_count;
    const Edge *it = std::lower_bound(begin, end, byte, [](const Edge &e, unsigned char b) { return e.byte < b; });
    return it != end && it->byte == byte ? it->node : NONE;
}

// Throws common::ValueError when unk_token is not in the list. For a repeated entry, encoding uses
// the first position.
std::unique_ptr<SubwordModel> make_wordpiece(std::vector<std::string> vocab, const std::string &unk_token,
                                             const std::string &prefix, size_t max_chars) {
    Vocab v;
    for (size_t i = 0; i < vocab.size(); ++i) v.add(vocab[i], static_cast<int32_t>(i));
    return std::make_unique<WordPiece>(std::move(v), unk_token, prefix, max_chars);
}

std::unique_ptr<SubwordModel> make_subword_model(const common::Value &spec) {
    if (!spec.is_object()) throw common::ValueError("tokenizer model is malformed");
    // A missing, null or empty type is worked out from the fields. "merges" is tested before
    // "unk_id", so a file with both counts as BPE.
    std::string type = text_or(spec, "type", "");
    if (type.empty()) {  // older files name no type; the fields tell
        if (spec.contains("merges"))
            type = "BPE";
        else if (spec.contains("unk_id"))
            type = "Unigram";
        else
            type = "WordPiece";
    }
    if (type == "WordPiece") {
        Vocab v;
        for (const auto &[token, id] : spec.at("vocab").items()) v.add(token, id.get<int32_t>());
        size_t max_chars =
            spec.contains("max_input_chars_per_word") ? spec["max_input_chars_per_word"].get<size_t>() : 100;
        return std::make_unique<WordPiece>(std::move(v), text_or(spec, "unk_token", "[UNK]"),
                                           text_or(spec, "continuing_subword_prefix", "##"), max_chars);
    }
    if (type == "Unigram") {
        Vocab v;
        std::vector<double> scores;
        int32_t i = 0;
        for (const auto &entry : spec.at("vocab")) {
            if (!entry.is_array() || entry.size() != 2)
                throw common::ValueError("Unigram vocabulary entry is malformed");
            // The position in the list is the id, and each entry adds one token and one score,
            // which keeps scores_ in step with the vocabulary as the Unigram constructor needs.
            v.add(entry[0].get<std::string>(), i++);
            scores.push_back(entry[1].get<double>());
        }
        std::optional<int32_t> unk;
        if (spec.contains("unk_id") && !spec["unk_id"].is_null()) unk = spec["unk_id"].get<int32_t>();
        // An absent unk_id is accepted here; encode_word throws only when it meets a character
        // that no piece covers.
        if (unk && (*unk < 0 || static_cast<size_t>(*unk) >= v.size()))
            throw common::ValueError("Unigram unknown-token id out of range");
        return std::make_unique<Unigram>(std::move(v), std::move(scores), unk, flag(spec, "byte_fallback", false));
    }
    if (type == "BPE") {
        Vocab v;
        for (const auto &[token, id] : spec.at("vocab").items()) v.add(token, id.get<int32_t>());
        std::map<std::pair<std::string, std::string>, int32_t> ranks;
        // The place in the list is the rank, so earlier merges are applied first.
        int32_t rank = 0;
        for (const auto &m : spec.at("merges")) {
            std::pair<std::string, std::string> pair;
            if (m.is_string()) {
                std::string s = m.get<std::string>();
                // The search starts at 1 so that a left half may begin with a space. The array
                // form needs no separator and so allows spaces anywhere.
                size_t sp = s.find(' ', 1);
                if (sp == std::string::npos) throw common::ValueError("BPE merge is malformed: " + s);
                pair = {s.substr(0, sp), s.substr(sp + 1)};
            } else if (m.is_array() && m.size() == 2) {
                pair = {m[0].get<std::string>(), m[1].get<std::string>()};
            } else {
                throw common::ValueError("BPE merge is malformed");
            }
            // emplace ignores a repeated pair, which keeps its first and lower rank. The number
            // still advances, but only the order of ranks matters.
            ranks.emplace(std::move(pair), rank++);
        }
        if (spec.contains("dropout") && !spec["dropout"].is_null() && spec["dropout"].get<double>() > 0)
            throw common::ValueError("BPE dropout is not supported at inference");
        std::optional<int32_t> unk;
        // Has to run before v is moved into the model. An unknown token missing from the
        // vocabulary is no error here, unlike in WordPiece: unk stays empty and encode_word drops
        // the symbols it cannot place.
        if (spec.contains("unk_token") && spec["unk_token"].is_string())
            unk = v.find(spec["unk_token"].get<std::string>());
        return std::make_unique<Bpe>(std::move(v), std::move(ranks), unk,
                                     text_or(spec, "continuing_subword_prefix", ""),
                                     text_or(spec, "end_of_word_suffix", ""), flag(spec, "fuse_unk", false),
                                     flag(spec, "byte_fallback", false), flag(spec, "ignore_merges", false));
    }
    throw common::ValueError("tokenizer model '" + type + "' is not supported");
}

}  // namespace docmill::models::tok
