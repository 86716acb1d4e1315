/*
 * Cuts text into the pieces a tokenizer model then works on, appending them to the caller's list
 * in text order. make_pre_tokenizer() turns a JSON description into one splitter, or into a chain
 * in which each step cuts the pieces of the step before. The pattern-based splitters share
 * RegexSplitter, while the others scan code points or search for a fixed string. Besides split(),
 * the classes answer splits_at_space() and seam(), which state where words end without running the
 * split; a change to split() must keep those answers true.
 */
#include "plugins/rag/docmill/models/tok_pretokenizers.hpp"

#include <array>
#include <memory>

#include "common/errors.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/models/tok_unicode.hpp"

namespace docmill::models::tok {
namespace {

using common::text::next_cp;

// Matches of a regex isolated, the text between them kept as its own pieces.
class RegexSplitter {
  public:
    explicit RegexSplitter(const std::string &pattern) : re_(compile(pattern)) {}

    // Pieces in order; `keep_gaps` keeps the unmatched text between matches.
    void isolate(const std::string &text, bool keep_gaps, std::vector<std::string> &out) const {
        scan(text, [&](std::string piece, bool matched) {
            if (matched || keep_gaps) out.push_back(std::move(piece));
        });
    }

    // Every piece in order with whether the pattern matched it.
    void pieces(const std::string &text, std::vector<std::pair<std::string, bool>> &out) const {
        scan(text, [&](std::string piece, bool matched) { out.emplace_back(std::move(piece), matched); });
    }

  private:
    // Calls emit(piece, matched) for the matches and the text between them, in
    // order; an empty match moves on by one code point.
    template <typename Emit>
    void scan(const std::string &text, const Emit &emit) const {
        // Two positions are kept: start is where the next search begins, last is where emitted
        // text ends. An empty match moves only start, so the character stepped over stays in the
        // next gap. With x* on "abxc", the empty matches at 0 and 1 emit nothing; the match at 2
        // then emits "ab" as a gap and "x" as a match, and "c" follows as the tail.
        size_t start = 0, last = 0;
        // Text that is not UTF-8 stays one piece, as the matcher refuses it.
        if (common::text::is_valid_utf8(text)) {
            const auto subject = common::regex::Subject::trusted(text);
            while (start < text.size()) {
                auto m = re_.find(subject, start);
                if (!m) break;
                auto [s, e] = *m;
                if (e == s) {
                    size_t p = s;
                    next_cp(text, p);
                    start = p;
                    continue;
                }
                if (s > last) emit(text.substr(last, s - last), false);
                emit(text.substr(s, e - s), true);
                last = start = e;
            }
        }
        // Emits the tail after the last match, which is the whole text when nothing matched or the
        // text is not valid UTF-8. Empty text emits nothing.
        if (last < text.size()) emit(text.substr(last), false);
    }

    static common::regex::NativeRegex compile(const std::string &pattern) {
        try {
            return common::regex::NativeRegex(pattern);
        } catch (const common::ValueError &) {
            throw common::ValueError("pre-tokenizer pattern does not compile");
        }
    }

    common::regex::NativeRegex re_;
};

// The "Split" step: the pattern's matches are the delimiters (or, inverted,
// the kept words), treated as the behaviour names.
class SplitPre : public PreTokenizer {
  public:
    enum class Behavior { REMOVED, ISOLATED, MERGED_WITH_PREVIOUS, MERGED_WITH_NEXT, CONTIGUOUS };
    SplitPre(const std::string &pattern, Behavior behavior, bool invert)
        : re_(pattern), behavior_(behavior), invert_(invert) {}

    void split(const std::string &text, bool, std::vector<std::string> &out) const override {
        std::vector<std::pair<std::string, bool>> parts;
        re_.pieces(text, parts);
        // Comparing with invert_ flips the flag only when inverted: a match then counts as a kept
        // word and the text between matches as the delimiter.
        for (auto &p : parts) p.second = p.second != invert_;  // true: a delimiter
        const size_t n = parts.size();
        switch (behavior_) {
            case Behavior::REMOVED:
                for (auto &p : parts)
                    if (!p.second) out.push_back(std::move(p.first));
                break;
            case Behavior::ISOLATED:
                for (auto &p : parts) out.push_back(std::move(p.first));
                break;
            case Behavior::MERGED_WITH_PREVIOUS:
                // A delimiter joins the piece before it unless that is a delimiter too.
                for (size_t i = 0; i < n; ++i) {
                    // For "a--b" split on "-" this gives "a-", "-", "b": the second dash follows a
                    // delimiter and stands alone. The test i > 0 also ensures that out.back() is a
                    // piece of this call, not one the caller already had in the list. Moving a
                    // part's text away leaves its flag readable for the next round.
                    if (parts[i].second && i > 0 && !parts[i - 1].second)
                        out.back() += parts[i].first;
                    else
                        out.push_back(std::move(parts[i].first));
                }
                break;
            case Behavior::MERGED_WITH_NEXT: {
                // The mirror image: walked from the end.
                std::vector<std::string> rev;
                // The loop tests j before lowering it, so the unsigned index ends cleanly at 0 and
                // an empty list is skipped. "a--b" is collected as "-b", "-", "a" and put out
                // reversed as "a", "-", "-b".
                for (size_t j = n; j-- > 0;) {
                    if (parts[j].second && j + 1 < n && !parts[j + 1].second)
                        rev.back() = parts[j].first + rev.back();
                    else
                        rev.push_back(std::move(parts[j].first));
                }
                out.insert(out.end(), std::make_move_iterator(rev.rbegin()), std::make_move_iterator(rev.rend()));
                break;
            }
            case Behavior::CONTIGUOUS:
                for (size_t i = 0; i < n; ++i) {
                    // Runs of delimiters become one piece: "a--b" gives "a", "--", "b". Kept
                    // pieces are never joined. When inverted, the delimiters are the gaps, and as
                    // a match lies between any two gaps, nothing is joined at all.
                    if (parts[i].second && i > 0 && parts[i - 1].second)
                        out.back() += parts[i].first;
                    else
                        out.push_back(std::move(parts[i].first));
                }
                break;
        }
    }

  private:
    RegexSplitter re_;
    Behavior behavior_;
    bool invert_;
};

// Puts a backslash before each character with a meaning in a pattern, so that a literal "a.b"
// becomes "a\.b" and matches only itself. Working byte by byte is fine for UTF-8, as the bytes of
// a multi-byte character are never ASCII.
std::string literal_pattern(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

// Drops white space and makes each punctuation character a piece of its own, so "don't stop" gives
// "don", "'", "t", "stop". Everything else gathers in word until one of the two ends it.
class BertPre : public PreTokenizer {
  public:
    void split(const std::string &text, bool, std::vector<std::string> &out) const override {
        std::string word;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t at = pos;
            char32_t c = next_cp(text, pos);
            if (is_whitespace(c)) {
                if (!word.empty()) out.push_back(std::move(word));
                // A moved-from string has no guaranteed content, so it must be cleared before the
                // next word is gathered in it.
                word.clear();
            } else if (is_ascii_punctuation(c) || is_punctuation(c)) {
                if (!word.empty()) out.push_back(std::move(word));
                word.clear();
                out.push_back(text.substr(at, pos - at));
            } else {
                word.append(text, at, pos - at);
            }
        }
        if (!word.empty()) out.push_back(std::move(word));
    }
    bool splits_at_space() const override { return true; }
    // Each mark is a word of its own; letters and digits run on.
    Seam seam(SeamClass before, SeamClass after) const override {
        return before == SeamClass::MARK || after == SeamClass::MARK ? Seam::WORD_END : Seam::INSIDE_WORD;
    }
};

// Cuts at white space alone; punctuation stays in its word, which is why no seam between letters,
// digits or marks ends one.
class WhitespaceSplit : public PreTokenizer {
  public:
    void split(const std::string &text, bool, std::vector<std::string> &out) const override {
        std::string word;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t at = pos;
            if (is_whitespace(next_cp(text, pos))) {
                if (!word.empty()) out.push_back(std::move(word));
                word.clear();
            } else {
                word.append(text, at, pos - at);
            }
        }
        if (!word.empty()) out.push_back(std::move(word));
    }
    bool splits_at_space() const override { return true; }
    Seam seam(SeamClass, SeamClass) const override { return Seam::INSIDE_WORD; }
};

class Whitespace : public PreTokenizer {
  public:
    // The pattern leaves only white space unmatched, and split() drops it by passing false for
    // keep_gaps. "hi, you!?" gives "hi", ",", "you", "!?": unlike in BertPre, neighbouring marks
    // stay together.
    Whitespace() : re_(R"(\w+|[^\w\s]+)") {}
    void split(const std::string &text, bool, std::vector<std::string> &out) const override {
        re_.isolate(text, false, out);
    }
    bool splits_at_space() const override { return true; }  // \w+ stops at the space
    // Runs of word characters and runs of marks, each read to its end.
    Seam seam(SeamClass before, SeamClass after) const override {
        // Letters and digits both fall under \w, so only a change between a mark and a non-mark
        // ends a word.
        return (before == SeamClass::MARK) != (after == SeamClass::MARK) ? Seam::WORD_END : Seam::INSIDE_WORD;
    }

  private:
    RegexSplitter re_;
};

// Writes spaces as a visible replacement string and, when splitting, starts a word at each one.
// With "_" as the replacement and prepending on, "a  b" becomes "_a__b" and then "_a", "_", "_b".
class Metaspace : public PreTokenizer {
  public:
    enum class Prepend { ALWAYS, FIRST, NEVER };
    Metaspace(std::string replacement, Prepend prepend, bool split)
        : rep_(std::move(replacement)), prepend_(prepend), split_(split) {}

    void split(const std::string &text, bool at_start, std::vector<std::string> &out) const override {
        std::string s = common::text::replace_all(text, " ", rep_);
        bool prepend = prepend_ == Prepend::ALWAYS || (prepend_ == Prepend::FIRST && at_start);
        // Spaces are already replaced here, so text that began with a space starts with the
        // replacement and gets no second one. Empty text stays empty instead of becoming a lone
        // replacement.
        if (prepend && !s.empty() && !common::text::starts_with(s, rep_)) s = rep_ + s;
        if (!split_) {
            if (!s.empty()) out.push_back(std::move(s));
            return;
        }
        // Each replacement character starts a new word and stays with it.
        size_t begin = 0;
        // The search skips position 0, since a replacement there opens the first word and ends
        // none. An empty replacement would be found everywhere without moving on, so npos keeps
        // the loop from running.
        size_t at = s.find(rep_, rep_.empty() ? std::string::npos : 1);
        while (at != std::string::npos) {
            if (at > begin) out.push_back(s.substr(begin, at - begin));
            begin = at;
            at = s.find(rep_, at + rep_.size());
        }
        if (begin < s.size()) out.push_back(s.substr(begin));
    }
    // Each space becomes the replacement, which starts a word when splitting.
    bool splits_at_space() const override {
        // Without splitting the whole text is one piece, and an empty replacement leaves nothing
        // for a word to start at.
        if (!split_ || rep_.empty()) return false;
        size_t pos = 0;
        while (pos < rep_.size()) {
            char32_t c = next_cp(rep_, pos);
            if (c == ' ' || is_gap_letter(c)) return false;
        }
        return true;
    }
    // Words end only at a replacement character (a space made one, or one
    // written), which holds no seam character.
    Seam seam(SeamClass, SeamClass) const override {
        if (!split_ || rep_.empty()) return Seam::NONE;
        size_t pos = 0;
        while (pos < rep_.size())
            if (seam_class(next_cp(rep_, pos)) != SeamClass::NONE) return Seam::NONE;
        return Seam::INSIDE_WORD;
    }

  private:
    std::string rep_;
    Prepend prepend_;
    bool split_;
};

// Splits text by a fixed pattern, then writes every byte of each piece as a printable character,
// so later steps can treat any byte as text. Without the pattern re_ stays null: the text is one
// piece and no promise about spaces or seams is made.
class ByteLevel : public PreTokenizer {
  public:
    ByteLevel(bool add_prefix_space, bool use_regex) : prefix_(add_prefix_space) {
        // A word takes one space before it along. The alternative \s+(?!\S) gives back the last
        // blank of a run when a word follows, so "a  b" splits into "a", " ", " b".
        if (use_regex)
            re_ = std::make_unique<RegexSplitter>(
                R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
    }

    void split(const std::string &text, bool, std::vector<std::string> &out) const override {
        std::string s = text;
        // Gives the first word the same leading space as a word inside the text. The at_start
        // argument is ignored, so as a later step of a sequence this adds a space to every
        // incoming piece that lacks one.
        if (prefix_ && !s.empty() && !common::text::starts_with(s, " ")) s = " " + s;
        std::vector<std::string> pieces;
        if (re_)
            re_->isolate(s, true, pieces);
        else if (!s.empty())
            pieces.push_back(s);
        for (const auto &p : pieces) {
            std::string mapped;
            // The mapping runs over bytes, not code points: a two-byte "é" becomes two characters,
            // and a space becomes U+0120.
            for (unsigned char b : p) mapped += byte_level_char(b);
            out.push_back(std::move(mapped));
        }
    }
    // Every alternative of the pattern that takes a letter or digit stops before a space.
    bool splits_at_space() const override { return re_ != nullptr; }
    // Letters, digits and marks each run in a piece of their own (the marks
    // of a seam hold no apostrophe that could start a contraction); the
    // pieces are mapped byte by byte, so a piece cut inside tells nothing.
    Seam seam(SeamClass before, SeamClass after) const override {
        return re_ && before != after ? Seam::WORD_END : Seam::NONE;
    }

  private:
    bool prefix_;
    std::unique_ptr<RegexSplitter> re_;
};

// Runs its steps in order, each on the pieces left by the one before. With no steps the text comes
// out as a single piece.
class SequencePre : public PreTokenizer {
  public:
    explicit SequencePre(std::vector<std::unique_ptr<PreTokenizer>> parts) : parts_(std::move(parts)) {}
    void split(const std::string &text, bool at_start, std::vector<std::string> &out) const override {
        std::vector<std::string> current{text};
        for (const auto &p : parts_) {
            std::vector<std::string> next;
            // Only the first piece of each round can count as the start of the text. With
            // WhitespaceSplit followed by a Metaspace that prepends "_" under FIRST, "a b" gives
            // "_a" and "b".
            for (size_t i = 0; i < current.size(); ++i) p->split(current[i], at_start && i == 0, next);
            current = std::move(next);
        }
        for (auto &w : current) out.push_back(std::move(w));
    }
    // Later steps work word by word, so the words the first one ends stay ended.
    bool splits_at_space() const override { return !parts_.empty() && parts_[0]->splits_at_space(); }
    // Once a step ends a word at the seam, the later ones meet the same words;
    // while it is inside one, each later step must say so too.
    Seam seam(SeamClass before, SeamClass after) const override {
        // With BertPre followed by ByteLevel, a letter beside a mark is settled by the first step
        // and the second is not asked. Between two letters BertPre answers INSIDE_WORD, then
        // ByteLevel answers NONE, and so does the sequence.
        Seam s = Seam::INSIDE_WORD;
        for (const auto &p : parts_) {
            if (s == Seam::WORD_END) break;
            const Seam here = p->seam(before, after);
            if (here == Seam::NONE) return Seam::NONE;
            s = here;
        }
        return parts_.empty() ? Seam::NONE : s;
    }

  private:
    std::vector<std::unique_ptr<PreTokenizer>> parts_;
};

// A missing key and an explicit JSON null both mean the fallback.
bool pre_tokenizer_flag(const common::Value &spec, const char *key, bool fallback) {
    if (!spec.contains(key) || spec[key].is_null()) return fallback;
    return spec[key].get<bool>();
}

}  // namespace

const std::string &byte_level_char(unsigned char byte) {
    // Built once on first use and kept until the program ends, so the returned references stay
    // valid.
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            // Bytes outside the printable ranges take the code points from 256 up in byte order: 0
            // becomes U+0100 and newline, byte 10, becomes U+010A. Printable bytes keep their own
            // value below 256, so no two bytes share a character and the mapping can be reversed.
            char32_t cp = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + extra++);
            common::text::append_utf8(t[b], cp);
        }
        return t;
    }();
    return table[byte];
}

std::unique_ptr<PreTokenizer> make_bert_pre_tokenizer() { return std::make_unique<BertPre>(); }

// Null JSON means no pre-tokenizer and gives nullptr, so callers must test the result. Kinds and
// options not handled here throw, because ignoring them would silently produce different pieces.
std::unique_ptr<PreTokenizer> make_pre_tokenizer(const common::Value &spec) {
    if (spec.is_null()) return nullptr;
    if (!spec.is_object() || !spec.contains("type")) throw common::ValueError("tokenizer pre_tokenizer is malformed");
    const std::string type = spec["type"].get<std::string>();
    if (type == "BertPreTokenizer") return make_bert_pre_tokenizer();
    if (type == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
    if (type == "Whitespace") return std::make_unique<Whitespace>();
    if (type == "Metaspace") {
        std::string rep = spec.contains("replacement") ? spec["replacement"].get<std::string>() : "\xE2\x96\x81";
        Metaspace::Prepend prepend = Metaspace::Prepend::ALWAYS;
        // A string in prepend_scheme decides alone. Only without one is add_prefix_space read:
        // false means NEVER, while true or a missing key leaves ALWAYS.
        if (spec.contains("prepend_scheme") && spec["prepend_scheme"].is_string()) {
            std::string scheme = spec["prepend_scheme"].get<std::string>();
            if (scheme == "first")
                prepend = Metaspace::Prepend::FIRST;
            else if (scheme == "never")
                prepend = Metaspace::Prepend::NEVER;
            else if (scheme != "always")
                throw common::ValueError("Metaspace prepend_scheme '" + scheme + "' is not supported");
        } else if (!pre_tokenizer_flag(spec, "add_prefix_space", true)) {
            prepend = Metaspace::Prepend::NEVER;
        }
        return std::make_unique<Metaspace>(rep, prepend, pre_tokenizer_flag(spec, "split", true));
    }
    if (type == "ByteLevel")
        return std::make_unique<ByteLevel>(pre_tokenizer_flag(spec, "add_prefix_space", true),
                                           pre_tokenizer_flag(spec, "use_regex", true));
    if (type == "Split") {
        const auto &pattern = spec.at("pattern");
        // A "Regex" pattern is used as written, while a "String" one is escaped first, so both
        // reach SplitPre as a regular expression.
        const std::string re = pattern.contains("Regex") ? pattern["Regex"].get<std::string>()
                                                         : literal_pattern(pattern.at("String").get<std::string>());
        const std::string b = spec.value("behavior", std::string("Removed"));
        SplitPre::Behavior behavior;
        if (b == "Removed")
            behavior = SplitPre::Behavior::REMOVED;
        else if (b == "Isolated")
            behavior = SplitPre::Behavior::ISOLATED;
        else if (b == "MergedWithPrevious")
            behavior = SplitPre::Behavior::MERGED_WITH_PREVIOUS;
        else if (b == "MergedWithNext")
            behavior = SplitPre::Behavior::MERGED_WITH_NEXT;
        else if (b == "Contiguous")
            behavior = SplitPre::Behavior::CONTIGUOUS;
        else
            throw common::ValueError("Split behavior '" + b + "' is not supported");
        return std::make_unique<SplitPre>(re, behavior, pre_tokenizer_flag(spec, "invert", false));
    }
    if (type == "Sequence") {
        // Steps are built by recursion, so sequences may nest. Null entries are left out, which
        // lets SequencePre call its parts without testing them.
        std::vector<std::unique_ptr<PreTokenizer>> parts;
        for (const auto &p : spec.at("pretokenizers"))
            if (auto pre = make_pre_tokenizer(p)) parts.push_back(std::move(pre));
        return std::make_unique<SequencePre>(std::move(parts));
    }
    throw common::ValueError("tokenizer pre_tokenizer '" + type + "' is not supported");
}

}  // namespace docmill::models::tok
