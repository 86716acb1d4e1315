#include "plugins/rag/docmill/chunking/text_splitter.hpp"

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/code_points.hpp"

namespace docmill::chunking {

namespace text = common::text;

namespace {

const std::vector<std::string> &default_separators() {
    static const std::vector<std::string> seps = {"\n\n", "\n", " ", ""};
    return seps;
}

}  // namespace

RecursiveCharacterTextSplitter::RecursiveCharacterTextSplitter(RecursiveSplitterParams params)
    : params_(std::move(params)) {
    if (params_.chunk_size <= 0)
        throw common::ValueError("chunk_size must be > 0, got " + std::to_string(params_.chunk_size));
    if (params_.chunk_overlap < 0)
        throw common::ValueError("chunk_overlap must be >= 0, got " + std::to_string(params_.chunk_overlap));
    if (params_.chunk_overlap > params_.chunk_size)
        throw common::ValueError("Got a larger chunk overlap (" + std::to_string(params_.chunk_overlap) +
                                 ") than chunk size (" + std::to_string(params_.chunk_size) + "), should be smaller.");
    // `separators or [defaults]`, so an empty list also means the defaults.
    separators_ = params_.separators && !params_.separators->empty() ? *params_.separators : default_separators();
    compiled_.resize(separators_.size());
    if (params_.is_separator_regex)
        for (size_t k = 0; k < separators_.size(); ++k)
            if (!separators_[k].empty()) compiled_[k].emplace(separators_[k]);
}

std::unique_ptr<RecursiveCharacterTextSplitter> RecursiveCharacterTextSplitter::from_language(
    const LanguageArg &language, int64_t chunk_size, int64_t chunk_overlap) {
    Language lang;
    if (const auto *text_name = std::get_if<std::string>(&language)) {
        auto found = language_from_text(*text_name);
        if (!found) throw common::ValueError("Language " + *text_name + " is not supported!");
        lang = *found;
    } else {
        lang = std::get<Language>(language);
    }
    RecursiveSplitterParams p;
    p.chunk_size = chunk_size;
    p.chunk_overlap = chunk_overlap;
    p.separators = separators_for_language(lang);
    p.is_separator_regex = true;
    return std::make_unique<RecursiveCharacterTextSplitter>(std::move(p));
}

size_t RecursiveCharacterTextSplitter::length(std::string_view s) const {
    return params_.length_function ? params_.length_function(s) : cp_count(s);
}

// re.search(separator, text): a literal separator is plain text (re.escape), so a
// substring search finds exactly what the escaped expression would.
bool RecursiveCharacterTextSplitter::separator_found(size_t index, std::string_view text) const {
    // Texts reaching here are split_text's checked input or pieces of it cut at code points.
    if (compiled_[index]) return compiled_[index]->search_bytes(common::regex::Subject::trusted(text), 0).has_value();
    return text.find(separators_[index]) != std::string_view::npos;
}

// _split_text_with_regex: the pieces between separator matches, the matched
// separator kept at the start or end of a piece as asked, empty pieces dropped,
// each handed to `take` in order. Every piece is a view of `text`: a kept
// separator is adjacent to its piece.
template <class Take>
void RecursiveCharacterTextSplitter::split_with_separator(size_t index, std::string_view text, Take &&take) const {
    const std::string &sep = separators_[index];
    if (sep.empty()) {
        // One piece per character, handed over as it is cut and never gathered:
        // a run without any separator can be the whole text.
        for (size_t i = 0; i < text.size();) {
            size_t start = i;
            text::next_cp(text, i);
            take(text.substr(start, i - start));
        }
        return;
    }
    // Match spans of the separator, in order (non-overlapping, Python's rules for empty matches).
    std::vector<std::pair<size_t, size_t>> spans;
    if (compiled_[index]) {
        compiled_[index]->for_each(common::regex::Subject::trusted(text), [&](const common::regex::Match &m) {
            spans.emplace_back(m.start(), m.end());
            return true;
        });
    } else {
        for (size_t pos = text.find(sep); pos != std::string_view::npos; pos = text.find(sep, pos + sep.size()))
            spans.emplace_back(pos, pos + sep.size());
    }
    auto push = [&](size_t from, size_t to) {
        if (to > from) take(text.substr(from, to - from));
    };
    size_t prev = 0;  // end of the previous separator match
    switch (params_.keep_separator) {
        case KeepSeparator::NONE:
            for (const auto &[s, e] : spans) {
                push(prev, s);
                prev = e;
            }
            push(prev, text.size());
            break;
        case KeepSeparator::START: {
            // [t0, s1+t1, s2+t2, ...]
            size_t piece_start = 0;
            for (const auto &[s, e] : spans) {
                push(piece_start, s);
                piece_start = s;
            }
            push(piece_start, text.size());
            break;
        }
        case KeepSeparator::END: {
            // [t0+s1, t1+s2, ..., tn]
            size_t piece_start = 0;
            for (const auto &[s, e] : spans) {
                push(piece_start, e);
                piece_start = e;
            }
            push(piece_start, text.size());
            break;
        }
    }
}

std::optional<std::string> RecursiveCharacterTextSplitter::join_docs(std::span<const Piece> docs,
                                                                     std::string_view separator) const {
    // With the separator kept on the pieces, the pieces to join lie side by side in
    // the text being split: the joined text is a view of it, copied once when stripped.
    bool adjacent = separator.empty();
    for (size_t k = 0; adjacent && k + 1 < docs.size(); ++k)
        adjacent = docs[k].text.data() + docs[k].text.size() == docs[k + 1].text.data();
    if (adjacent && !docs.empty()) {
        const char *begin = docs.front().text.data();
        std::string_view joined(begin, static_cast<size_t>(docs.back().text.data() + docs.back().text.size() - begin));
        if (params_.strip_whitespace) joined = text::strip(joined);
        if (joined.empty()) return std::nullopt;
        return std::string(joined);
    }
    std::string joined;
    size_t bytes = docs.empty() ? 0 : separator.size() * (docs.size() - 1);
    for (const Piece &doc : docs) bytes += doc.text.size();
    joined.reserve(bytes);
    for (size_t k = 0; k < docs.size(); ++k) {
        if (k) joined += separator;
        joined += docs[k].text;
    }
    if (params_.strip_whitespace) {
        std::string_view s = text::strip(joined);
        if (s.size() != joined.size()) joined = std::string(s);
    }
    if (joined.empty()) return std::nullopt;
    return joined;
}

// _merge_splits fed one piece at a time: greedy packing of pieces into chunks of
// at most chunk_size, each new chunk starting with the tail of the previous one
// up to the overlap. Only the pieces of the chunk being filled are held, so a run
// cut into single characters costs one window, not a record per character.
class RecursiveCharacterTextSplitter::Merger {
  public:
    Merger(const RecursiveCharacterTextSplitter &splitter, std::string_view separator, std::vector<std::string> &out)
        : splitter_(splitter),
          separator_(separator),
          sep_len_(static_cast<int64_t>(splitter.length(separator))),
          out_(out) {}

    void add(Piece piece) {
        const int64_t size = splitter_.params_.chunk_size, overlap = splitter_.params_.chunk_overlap;
        const int64_t len = static_cast<int64_t>(piece.length);
        if (count() > 0 && total_ + len + sep_len_ > size) {
            emit();
            while (total_ > overlap || (total_ + len + (count() > 0 ? sep_len_ : 0) > size && total_ > 0)) {
                total_ -= static_cast<int64_t>(pieces_[head_].length) + (count() > 1 ? sep_len_ : 0);
                ++head_;
            }
            // Dropped pieces are cleared out once they are the larger part, so
            // the buffer stays within about twice the chunk being filled.
            if (head_ * 2 >= pieces_.size()) {
                pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(head_));
                head_ = 0;
            }
        }
        pieces_.push_back(piece);
        total_ += len + (count() > 1 ? sep_len_ : 0);
    }

    // The last chunk of a run of pieces; the next piece starts a new run.
    void finish() {
        if (count() > 0) emit();
        pieces_.clear();
        head_ = 0;
        total_ = 0;
    }

  private:
    size_t count() const { return pieces_.size() - head_; }
    void emit() {
        if (auto doc = splitter_.join_docs(std::span<const Piece>(pieces_).subspan(head_), separator_))
            out_.push_back(std::move(*doc));
    }

    const RecursiveCharacterTextSplitter &splitter_;
    std::string_view separator_;
    int64_t sep_len_;
    std::vector<std::string> &out_;
    std::vector<Piece> pieces_;  // the chunk being filled is pieces_[head_, end)
    size_t head_ = 0;
    int64_t total_ = 0;  // its length, joining separators included
};

// _split_text: the first separator found in the text splits it; pieces shorter
// than the chunk size are merged, longer ones go down to the next separators.
void RecursiveCharacterTextSplitter::split_recursive(std::string_view text, size_t first_separator,
                                                     std::vector<std::string> &out) const {
    size_t chosen = separators_.size() - 1;
    size_t next_first = separators_.size();  // no further separators
    for (size_t k = first_separator; k < separators_.size(); ++k) {
        if (separators_[k].empty()) {
            chosen = k;
            break;
        }
        if (separator_found(k, text)) {
            chosen = k;
            next_first = k + 1;
            break;
        }
    }
    const std::string_view merge_separator =
        params_.keep_separator != KeepSeparator::NONE ? std::string_view() : std::string_view(separators_[chosen]);

    Merger good(*this, merge_separator, out);
    split_with_separator(chosen, text, [&](std::string_view s) {
        size_t len = length(s);
        if (static_cast<int64_t>(len) < params_.chunk_size) {
            good.add({s, len});
            return;
        }
        good.finish();
        if (next_first >= separators_.size())
            out.emplace_back(s);
        else
            split_recursive(s, next_first, out);
    });
    good.finish();
}

std::vector<std::string> RecursiveCharacterTextSplitter::split_text(std::string_view text) const {
    // Expression separators need valid UTF-8: check the text once here (literal
    // separators are plain byte searches and need no check).
    if (params_.is_separator_regex) common::regex::Subject checked(text);
    std::vector<std::string> out;
    split_recursive(text, 0, out);
    return out;
}

}  // namespace docmill::chunking
