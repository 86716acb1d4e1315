// The recursive splitter against a plain reference of its contract on texts
// whose runs hold no separator, so the last resort cuts them into single
// characters: the reference gathers every character and merges the whole list,
// as the contract is written; the facility must give the same chunks.
#include <gtest/gtest.h>

#include <random>

#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/text_splitter.hpp"

using namespace docmill::chunking;

// Named, not anonymous: the group's tests are compiled as one unit.
namespace blank_free_runs {

using Strings = std::vector<std::string>;

// Both lists end in the empty separator, the last resort that cuts into single characters. They
// differ in whether punctuation needs a blank after it: "end." at the end of a text is cut by the
// first list but not by the second.
const Strings BARE = {"\n\n", "\n", ".", "!", "?", ",", " ", ""};
const Strings SPACED = {"\n\n", "\n", ". ", "! ", "? ", ", ", " ", ""};

// The contract over code points: literal separators, lengths as code-point counts.
struct Reference {
    int64_t size, overlap;
    Strings separators;
    KeepSeparator keep;

    // Counts code points, not bytes: "가" is 1 here but three bytes long. Sizes and overlaps are in
    // this unit.
    static size_t len(const std::string &s) { return common::text::cp_len(s); }

    std::vector<std::string> split(const std::string &text, const std::string &sep) const {
        std::vector<std::string> parts;
        // Steps by whole code points, so a character of several bytes is never cut in two.
        if (sep.empty()) {
            for (size_t i = 0; i < text.size();) {
                size_t start = i;
                common::text::next_cp(text, i);
                parts.push_back(text.substr(start, i - start));
            }
            return parts;
        }
        // re.split with the separator captured: text, sep, text, sep, ..., text.
        std::vector<std::string> raw;
        size_t from = 0;
        for (size_t at = text.find(sep); at != std::string::npos; at = text.find(sep, from)) {
            raw.push_back(text.substr(from, at - from));
            raw.push_back(sep);
            from = at + sep.size();
        }
        // Added even when empty, so texts stand at even positions and separators at odd ones, and
        // the first and last entry exist. "a,b," gives "a", ",", "b", ",", "".
        raw.push_back(text.substr(from));
        // For "a,b," the pieces are "a", "b", "" with NONE, "a", ",b", "," with START and "a,",
        // "b,", "" with END.
        if (keep == KeepSeparator::NONE) {
            for (size_t k = 0; k < raw.size(); k += 2) parts.push_back(raw[k]);
        } else if (keep == KeepSeparator::START) {
            parts.push_back(raw[0]);
            for (size_t k = 1; k + 1 < raw.size(); k += 2) parts.push_back(raw[k] + raw[k + 1]);
        } else {
            for (size_t k = 0; k + 1 < raw.size(); k += 2) parts.push_back(raw[k] + raw[k + 1]);
            parts.push_back(raw.back());
        }
        // Drops the empty pieces that a separator at an edge, or two in a row, leaves behind.
        std::vector<std::string> kept;
        for (auto &p : parts)
            if (!p.empty()) kept.push_back(std::move(p));
        return kept;
    }

    // Strips only the outside of the joined chunk. A window that is empty after that adds no
    // chunk.
    void join(const std::vector<std::string> &doc, const std::string &sep, Strings &out) const {
        std::string joined;
        for (size_t k = 0; k < doc.size(); ++k) joined += (k ? sep : "") + doc[k];
        std::string stripped(common::text::strip(joined));
        if (!stripped.empty()) out.push_back(stripped);
    }

    // A sliding window over the pieces, where `total` is the length of `doc` with its inner
    // separators. With size 4, overlap 2 and the letters of "abcdef", "e" does not fit, "abcd" is
    // written, "a" and "b" are dropped, and the last window gives "cdef".
    void merge(const std::vector<std::string> &splits, const std::string &sep, Strings &out) const {
        const int64_t sep_len = static_cast<int64_t>(len(sep));
        std::vector<std::string> doc;
        int64_t total = 0;
        for (const auto &d : splits) {
            const int64_t n = static_cast<int64_t>(len(d));
            // The separator is charged only when there is a piece before it. The second test keeps
            // an empty window from being written.
            if (total + n + (doc.empty() ? 0 : sep_len) > size && !doc.empty()) {
                join(doc, sep, out);
                // Drops pieces from the front until the overlap is kept and the new piece fits.
                // With overlap equal to size 10, the first condition is false at 10, but 10 + 1 is
                // too long, so one character goes and the window moves on by one. An empty window
                // has total 0, which ends the loop.
                while (total > overlap || (total + n + (doc.empty() ? 0 : sep_len) > size && total > 0)) {
                    // The separator after the front piece goes with it, unless it was the only
                    // piece. This has to mirror what was added at the push below, or `total` would
                    // drift from the real length.
                    total -= static_cast<int64_t>(len(doc.front())) + (doc.size() > 1 ? sep_len : 0);
                    doc.erase(doc.begin());
                }
            }
            doc.push_back(d);
            total += n + (doc.size() > 1 ? sep_len : 0);
        }
        join(doc, sep, out);
    }

    // Uses the first separator from `first` on that occurs in the text, and passes pieces that are
    // too long to the separators after it.
    void run(const std::string &text, size_t first, Strings &out) const {
        // If none occurs, the last separator is used and `next` stays at the end, which means that
        // nothing finer is left to try.
        std::string sep = separators.back();
        size_t next = separators.size();
        for (size_t k = first; k < separators.size(); ++k) {
            // The empty separator matches any text and ends the search with `next` at the end, so
            // separators listed after it are never used. The list {"", " "} in the tests covers
            // this.
            if (separators[k].empty()) {
                sep = "";
                break;
            }
            if (text.find(separators[k]) != std::string::npos) {
                sep = separators[k];
                next = k + 1;
                break;
            }
        }
        // Kept separators are already part of the pieces; joining with them again would double
        // them.
        const std::string merge_sep = keep == KeepSeparator::NONE ? sep : "";
        std::vector<std::string> good;
        for (const auto &s : split(text, sep)) {
            // Strictly shorter: a piece of exactly the chunk size is still split further where a
            // separator remains. With size 1 even a single character is not shorter, so each one
            // takes the path below.
            if (static_cast<int64_t>(len(s)) < size) {
                good.push_back(s);
                continue;
            }
            // The short pieces collected so far are written before the long one, so that chunks
            // keep the order of the text.
            if (!good.empty()) merge(good, merge_sep, out);
            good.clear();
            // With no separator left the piece is written as it is, without stripping. With chunk
            // size 1 a blank therefore becomes a chunk of its own, unlike in join().
            if (next >= separators.size())
                out.push_back(s);
            else
                run(s, next, out);
        }
        if (!good.empty()) merge(good, merge_sep, out);
    }

    Strings operator()(const std::string &text) const {
        Strings out;
        run(text, 0, out);
        return out;
    }
};

// Runs the real splitter with exactly the reference's settings; whatever else the parameters hold
// stays at its default.
Strings facility(const Reference &ref, const std::string &text) {
    RecursiveSplitterParams p;
    p.chunk_size = ref.size;
    p.chunk_overlap = ref.overlap;
    p.separators = ref.separators;
    p.keep_separator = ref.keep;
    return RecursiveCharacterTextSplitter(p).split_text(text);
}

std::string repeat(const std::string &unit, size_t times) {
    std::string out;
    for (size_t k = 0; k < times; ++k) out += unit;
    return out;
}

struct Case {
    const char *name;
    std::string text;
    int64_t size, overlap;
};

TEST(BlankFreeRuns, HandPickedRunsMatchTheReference) {
    // The larger texts are built from this block. Five of them with size 1000 and overlap 200 move
    // on by 800 characters at a time, which gives 6 chunks cut from single characters.
    const std::string digits = repeat("0123456789", 100);  // 1000 characters
    const std::vector<Case> cases = {
        {"digits", repeat(digits, 5), 1000, 200},
        {"digits without overlap", repeat(digits, 5), 1000, 0},
        {"run of exactly the chunk size", digits, 1000, 200},
        {"run one below the chunk size", digits.substr(1), 1000, 200},
        {"run one above the chunk size", digits + "0", 1000, 200},
        {"overlap equal to the size", digits.substr(0, 60), 10, 10},
        {"overlap one below the size", digits.substr(0, 40), 10, 9},
        {"chunk size one", "ab 가\u3000😀", 1, 0},
        {"chunk size two", "a 가 \u3000😀b", 2, 1},
        {"long run between words", "앞 문장입니다. 그리고 " + repeat(digits, 3) + " 뒤 문장 end.", 1000, 200},
        {"mixed Korean and ASCII", repeat("가나다abc😀", 400), 1000, 200},
        {"separators at the edges", "\n\n" + repeat(digits, 2) + "\n\n", 1000, 200},
        {"blanks that are no separator", repeat("012345678\u3000", 300), 1000, 200},
        {"blank exactly at window edges", repeat(std::string("\t") + digits.substr(0, 7), 40), 8, 0},
        {"empty text", "", 10, 2},
        {"blanks only", " \t\u3000 ", 2, 0},
    };
    // The sixteen texts run with 5 separator lists and 3 keep modes, 240 comparisons. "x" occurs
    // in none of the texts, so that list has to fall through to the empty separator.
    for (const Strings &separators : {BARE, SPACED, Strings{""}, Strings{"x", ""}, Strings{"", " "}}) {
        for (KeepSeparator keep : {KeepSeparator::START, KeepSeparator::END, KeepSeparator::NONE}) {
            for (const auto &c : cases) {
                Reference ref{c.size, c.overlap, separators, keep};
                EXPECT_EQ(facility(ref, c.text), ref(c.text))
                    << c.name << ", " << separators.size() << " separators, keep " << static_cast<int>(keep);
            }
        }
    }
}

TEST(BlankFreeRuns, GeneratedRunsMatchTheReference) {
    // Long runs of non-separator characters (ASCII, Hangul, four-byte emoji,
    // blanks that no separator names) with separators now and then, at the
    // edges too, over chunk sizes and overlaps from the smallest to the largest.
    const Strings run_chars = {"0", "7", "a", "Z", "가", "힣", "😀", "\t", "\u3000"};
    // "." and a single blank are separators in both lists only in part: a "." followed by run text
    // splits with BARE but stays inside the run with SPACED.
    const Strings separator_chars = {" ", "\n", "\n\n", ".", ", ", "! "};
    // A fixed seed, so a failing round comes back when the same build is run again.
    std::mt19937 rng(20240611);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const size_t pieces = 1 + rng() % 4;
        for (size_t p = 0; p < pieces; ++p) {
            // Pieces are always parted by a separator; the first one gets a leading separator in
            // about a third of the rounds.
            if (p || rng() % 3 == 0) text += separator_chars[rng() % separator_chars.size()];
            const size_t run = rng() % 300;
            for (size_t k = 0; k < run; ++k) text += run_chars[rng() % (rng() % 2 ? 4 : run_chars.size())];
        }
        if (rng() % 3 == 0) text += separator_chars[rng() % separator_chars.size()];
        const int64_t size = 1 + static_cast<int64_t>(rng() % 60);
        // The edges of the range are picked on purpose. For size 1 the list is 0, 1, 0, 0, 1; no
        // entry is negative or above the size.
        const int64_t overlaps[] = {0, 1, size / 4, size - 1, size};
        const int64_t overlap = std::max<int64_t>(0, overlaps[rng() % 5]);
        const Strings &separators = rng() % 2 ? BARE : SPACED;
        const KeepSeparator keep = static_cast<KeepSeparator>(rng() % 3);
        Reference ref{size, overlap, separators, keep};
        // Stops at the first mismatch, because the message prints the whole text, which can be
        // over a thousand characters long.
        ASSERT_EQ(facility(ref, text), ref(text))
            << "round " << round << ": size " << size << ", overlap " << overlap << ", text \"" << text << "\"";
    }
}

}  // namespace blank_free_runs
