// The splitter facility on hand-checked cases. Each expectation is
// worked out in the comment beside it from the splitter's rules: pick the first
// separator found, split keeping it at the start of the next piece, merge pieces
// shorter than the chunk size greedily, start the next chunk with the tail of the
// previous one while that tail is within the overlap, strip every chunk.
#include "plugins/rag/docmill/chunking/text_splitter.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "plugins/rag/docmill/chunking/semantic_chunker.hpp"

using namespace docmill::chunking;
using Strings = std::vector<std::string>;

namespace {

const Strings BARE = {"\n\n", "\n", ".", "!", "?", ",", " ", ""};
const Strings SPACED = {"\n\n", "\n", ". ", "! ", "? ", ", ", " ", ""};

RecursiveCharacterTextSplitter make(int64_t size, int64_t overlap, const Strings &seps) {
    RecursiveSplitterParams p;
    p.chunk_size = size;
    p.chunk_overlap = overlap;
    p.separators = seps;
    return RecursiveCharacterTextSplitter(p);
}

}  // namespace

TEST(RecursiveSplitter, KoreanSentencesWithOverlap) {
    // "." splits into 하나 | . 둘 | . 셋 | . 넷 | . (lengths 2,3,3,3,1). Packing to 10:
    // 2+3+3=8, +3 would be 11 -> chunk "하나. 둘. 셋"; drop from the front while the
    // rest exceeds the overlap 3 -> keep ". 셋"; then ". 넷" and "." -> ". 셋. 넷.".
    EXPECT_EQ(make(10, 3, BARE).split_text("하나. 둘. 셋. 넷."), (Strings{"하나. 둘. 셋", ". 셋. 넷."}));
}

TEST(RecursiveSplitter, MixedTextSpacedPunctuationKeepsSeparatorAtStart) {
    // ". " splits into "Hello world" | ". 안녕하세요 세계! Bye, now." (11 and 26 characters);
    // the second is too long and goes on with "! ", giving ". 안녕하세요 세계" and "! Bye, now.".
    EXPECT_EQ(make(12, 4, SPACED).split_text("Hello world. 안녕하세요 세계! Bye, now."),
              (Strings{"Hello world", ". 안녕하세요 세계", "! Bye, now."}));
}

TEST(RecursiveSplitter, SizesCountCodePointsNotBytes) {
    // Seven emoji (28 bytes) with size 5: no separator but "", so one character each,
    // packed five then two.
    EXPECT_EQ(make(5, 0, BARE).split_text("😀😀😀😀😀😀😀"), (Strings{"😀😀😀😀😀", "😀😀"}));
    // Hangul words of 4, 3 and 3 characters with size 6: each word alone (4+1+3 > 6).
    EXPECT_EQ(make(6, 2, BARE).split_text("가나다라 마바사 아자차"), (Strings{"가나다라", "마바사", "아자차"}));
}

TEST(RecursiveSplitter, ParagraphsThenSentences) {
    // "\n\n" gives three paragraphs; the second (23 characters) is over 20 and is
    // split at "." into "두 번째 문단은 조금 더 깁니다" and ". 정말로요.".
    EXPECT_EQ(make(20, 5, BARE).split_text("첫 문단입니다.\n\n두 번째 문단은 조금 더 깁니다. 정말로요.\n\nThird."),
              (Strings{"첫 문단입니다.", "두 번째 문단은 조금 더 깁니다", ". 정말로요.", "Third."}));
}

TEST(RecursiveSplitter, WhitespaceOnlyAndEmptyTexts) {
    EXPECT_TRUE(make(10, 0, BARE).split_text("").empty());
    EXPECT_TRUE(make(10, 0, BARE).split_text(" \n\n \u3000 ").empty());
}

TEST(RecursiveSplitter, OverlongPieceWithoutFurtherSeparatorsStaysWhole) {
    // Only "x" as separator and it is absent: the whole text is one piece, kept unstripped.
    EXPECT_EQ(make(3, 0, {"x"}).split_text(" abcdef "), (Strings{" abcdef "}));
}

TEST(RecursiveSplitter, KeepSeparatorModes) {
    RecursiveSplitterParams p;
    p.chunk_size = 6;
    p.chunk_overlap = 0;
    p.separators = Strings{","};
    p.keep_separator = KeepSeparator::END;
    EXPECT_EQ(RecursiveCharacterTextSplitter(p).split_text("ab,cd,ef"), (Strings{"ab,cd,", "ef"}));
    p.keep_separator = KeepSeparator::NONE;  // joined back with the separator itself
    EXPECT_EQ(RecursiveCharacterTextSplitter(p).split_text("ab,cd,ef,gh"), (Strings{"ab,cd", "ef,gh"}));
}

TEST(RecursiveSplitter, RejectsOverlapAboveSize) {
    try {
        make(100, 101, BARE);
        FAIL();
    } catch (const common::ValueError &e) {
        EXPECT_STREQ(e.what(), "Got a larger chunk overlap (101) than chunk size (100), should be smaller.");
    }
    EXPECT_THROW(make(0, 0, BARE), common::ValueError);
    EXPECT_NO_THROW(make(100, 100, BARE));
}

TEST(LanguagePresets, EveryLanguageOfTheMapIsAvailable) {
    for (Language l :
         {Language::PYTHON,   Language::JS,          Language::TS,     Language::JAVA,       Language::CPP,
          Language::C,        Language::CSHARP,      Language::PHP,    Language::RUBY,       Language::SWIFT,
          Language::GO,       Language::RUST,        Language::SCALA,  Language::KOTLIN,     Language::PROTO,
          Language::MARKDOWN, Language::LATEX,       Language::HTML,   Language::SOL,        Language::LUA,
          Language::PERL,     Language::HASKELL,     Language::ELIXIR, Language::POWERSHELL, Language::COBOL,
          Language::RST,      Language::VISUALBASIC6}) {
        auto s = RecursiveCharacterTextSplitter::from_language(l, 50, 10);
        EXPECT_FALSE(s->separators().empty()) << language_repr(l);
        EXPECT_NO_THROW(s->split_text("line one\nline two\n\nclass X:\n  def f(): pass\n")) << language_repr(l);
    }
    EXPECT_EQ(language_repr(Language::MARKDOWN), "Language.MARKDOWN");
}

TEST(LanguagePresets, TextNamesIncludingTheDetectorsWords) {
    EXPECT_EQ(language_from_text("javascript"), Language::JS);
    EXPECT_EQ(language_from_text("python"), Language::PYTHON);
    EXPECT_EQ(language_from_text("cpp"), Language::CPP);
    EXPECT_EQ(language_from_text("java"), Language::JAVA);
    EXPECT_EQ(language_from_text("Python"), std::nullopt);
    EXPECT_THROW(RecursiveCharacterTextSplitter::from_language(std::string("klingon"), 10, 0), common::ValueError);
}

TEST(LanguagePresets, MarkdownTextBeginningWithAHeading) {
    // "\n#{1,6} " needs a line break before the hashes: the opening heading is no
    // split point. The pieces before "## 둘째" and from it (12 + 16 characters) fit
    // in 30; "### 셋째" would make 37.
    auto md = RecursiveCharacterTextSplitter::from_language(Language::MARKDOWN, 30, 0);
    EXPECT_EQ(md->split_text("# 제목\n소개 문장.\n## 둘째\n본문 내용입니다.\n### 셋째\n끝"),
              (Strings{"# 제목\n소개 문장.\n## 둘째\n본문 내용입니다.", "### 셋째\n끝"}));
}

TEST(LanguagePresets, PythonSplitsAtDefinitions) {
    auto py = RecursiveCharacterTextSplitter::from_language(std::string("python"), 30, 0);
    EXPECT_EQ(py->split_text("import os\n\ndef a():\n    return 1\n\ndef b():\n    return 2\n"),
              (Strings{"import os", "def a():\n    return 1", "def b():\n    return 2"}));
}

namespace {

// Counts topic words: [고양이, 공]. Deterministic and independent of any model.
class AnimalTopicEmbeddings : public Embeddings {
  public:
    mutable std::vector<std::string> seen;
    std::vector<std::vector<float>> embed_documents(const std::vector<std::string> &texts) const override {
        std::vector<std::vector<float>> out;
        for (const auto &t : texts) {
            seen.push_back(t);
            out.push_back({static_cast<float>(count(t, "고양이")), static_cast<float>(count(t, "공"))});
        }
        return out;
    }
    static size_t count(const std::string &t, const std::string &w) {
        size_t n = 0;
        for (size_t p = t.find(w); p != std::string::npos; p = t.find(w, p + w.size())) ++n;
        return n;
    }
};

}  // namespace

TEST(SemanticChunker, BreaksWhereTheTopicChanges) {
    // Groups (sentence with its neighbours) count [cat, ball]: [2,0] [3,0] [2,1] [1,2] [0,3] [0,2];
    // distances 0, .106, .2, .106, 0; the 95th percentile (.181) leaves only the .2 between
    // the third and fourth sentence.
    auto emb = std::make_shared<AnimalTopicEmbeddings>();
    SemanticChunker chunker(emb);
    auto chunks =
        chunker.split_text("고양이는 잔다. 고양이는 먹는다!  고양이는 논다? 공은 구른다. 공은 튄다.\n공은 난다.");
    EXPECT_EQ(chunks,
              (Strings{"고양이는 잔다. 고양이는 먹는다! 고양이는 논다?", "공은 구른다. 공은 튄다. 공은 난다."}));
    ASSERT_EQ(emb->seen.size(), 6u);
    EXPECT_EQ(emb->seen[0], "고양이는 잔다. 고양이는 먹는다!");
}

TEST(SemanticChunker, OneSentenceIsReturnedAsIs) {
    auto emb = std::make_shared<AnimalTopicEmbeddings>();
    EXPECT_EQ(SemanticChunker(emb).split_text("한 문장뿐"), (Strings{"한 문장뿐"}));
    EXPECT_EQ(SemanticChunker(emb).split_text(""), (Strings{""}));
    EXPECT_TRUE(emb->seen.empty());
}

TEST(SemanticChunker, PercentileMatchesNumpy) {
    EXPECT_DOUBLE_EQ(percentile({1, 2, 3, 4}, 50), 2.5);
    EXPECT_DOUBLE_EQ(percentile({4, 1, 3, 2}, 95), 3.85);
    EXPECT_DOUBLE_EQ(percentile({7}, 95), 7);
}
