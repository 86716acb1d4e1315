// Tokenizers of the model folders: Unigram ids equal sentencepiece's, WordPiece
// and byte-level BPE against hand-checked tables, special tokens in text.
#include "plugins/rag/docmill/models/tokenizer.hpp"

#include "common/errors.hpp"
#include "common/json.hpp"
#include "support.hpp"

namespace docmill::models {
namespace {

using common::Value;
using testing::TempDir;
using testing::write_file;
using Ids = std::vector<int32_t>;

// ---- Unigram: the ids sentencepiece itself gave for the test model --------

TEST(UnigramTokenizer, IdsEqualSentencepiece) {
    auto root = testing::fixtures_dir();
    std::ifstream in(root / "unigram_cases.json");
    ASSERT_TRUE(in) << "test models missing in " << root;
    std::stringstream ss;
    ss << in.rdbuf();
    Value cases = common::loads(ss.str());
    auto tok = Tokenizer::load(cases["model"].get<std::string>());
    size_t max_len = cases["max_seq_length"].get<size_t>();
    // Guards against a fixture file that parses but holds too few cases to prove anything.
    ASSERT_GE(cases["cases"].size(), 8u);
    bool truncated_case = false;
    for (const auto &c : cases["cases"]) {
        const std::string text = c["text"].get<std::string>();
        Ids expected = c["ids"].get<Ids>();
        EXPECT_EQ(tok->encode(text, max_len), expected) << text;
        // An expected list exactly as long as the limit counts as the truncated case. Without one,
        // the loop could pass while the limit was never put to use, so the test demands it at the
        // end.
        truncated_case |= expected.size() == max_len;
    }
    EXPECT_TRUE(truncated_case) << "no case reaches the length limit";
}

TEST(UnigramTokenizer, MaskTakesTheBlankBeforeIt) {
    auto root = testing::fixtures_dir();
    auto tok = Tokenizer::load(testing::fixture_snapshot("docmill-test/tiny-xlmr"));
    Ids plain = tok->encode("문서를");
    Ids with_mask = tok->encode("문서를   <mask>");
    plain.insert(plain.end() - 1, static_cast<int32_t>(tok->vocab_size() - 1));
    EXPECT_EQ(with_mask, plain);
    // Special tokens in the text stay whole; the empty text has only the frame.
    EXPECT_EQ(tok->encode("</s>"), (Ids{0, 2, 2}));
    EXPECT_EQ(tok->encode(""), (Ids{0, 2}));
}

// ---- WordPiece --------------------------------------------------------------

const std::vector<std::string> VOCAB = {"[PAD]", "[UNK]",  "[CLS]", "[SEP]", "[MASK]", "un", "##aff", "##able", "hello",
                                        "world", ",",      "!",     "cafe",  "café",   "中", "文",    "naive",  "naïve",
                                        "Hello", "한국어", "문서",  "##를",  ".",      "a",  "##b",   "##c"};

// A BERT tokenizer folder: tokenizer.json with the given normaliser options.
std::string bert_folder(const TempDir &dir, const std::string &name, bool lowercase) {
    // Ids are positions in VOCAB, so the tables below depend on its order: [UNK] is 1, [CLS] 2,
    // [SEP] 3, "hello" 8. Add new entries at the end, or the expected ids shift.
    Value vocab = Value::object();
    for (size_t i = 0; i < VOCAB.size(); ++i) vocab[VOCAB[i]] = i;
    Value added = Value::array();
    // The first five entries of VOCAB are the special tokens. With normalized false they are
    // matched in the raw text, so lower-casing does not keep "[SEP]" from being found.
    for (int i = 0; i < 5; ++i)
        added.push_back(
            {{"id", i}, {"content", VOCAB[static_cast<size_t>(i)]}, {"special", true}, {"normalized", false}});
    // A null strip_accents follows the lowercase option: the uncased folder turns "naïve" into
    // "naive" (16), the cased one keeps the accent (17). The ids in post_processor repeat the
    // positions of [SEP] and [CLS] in VOCAB and must change with them.
    Value j = {{"added_tokens", added},
               {"normalizer",
                {{"type", "BertNormalizer"},
                 {"clean_text", true},
                 {"handle_chinese_chars", true},
                 {"strip_accents", nullptr},
                 {"lowercase", lowercase}}},
               {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
               {"post_processor", {{"type", "BertProcessing"}, {"sep", {"[SEP]", 3}}, {"cls", {"[CLS]", 2}}}},
               {"model",
                {{"type", "WordPiece"},
                 {"unk_token", "[UNK]"},
                 {"continuing_subword_prefix", "##"},
                 {"max_input_chars_per_word", 100},
                 {"vocab", vocab}}}};
    auto folder = dir.path() / name;
    write_file(folder / "tokenizer.json", j.dump());
    return folder.string();
}

struct Case {
    std::string text;
    Ids ids;
    // 0 sets no limit. A limit counts the frame too: eight times "hello" would give 10 ids, and a
    // limit of 8 keeps [CLS], six words and [SEP].
    size_t max_length = 0;
};

TEST(WordPieceTokenizer, UncasedTable) {
    TempDir dir;
    auto tok = Tokenizer::load(bert_folder(dir, "uncased", true));
    // One character over the max_input_chars_per_word that bert_folder writes.
    std::string long_word(101, 'a');
    // Words split greedily into the longest pieces from the left: "unaffable" becomes un, ##aff,
    // ##able (5, 6, 7). Each row is framed by 2 and 3.
    const std::vector<Case> cases = {
        {"Hello, World!", {2, 8, 10, 9, 11, 3}},
        {"Unaffable", {2, 5, 6, 7, 3}},
        {"Café  naïve", {2, 12, 16, 3}},            // accents stripped after lower-casing rules
        {"中文abc", {2, 14, 15, 23, 24, 25, 3}},    // CJK characters stand alone
        {"hello xyzzy world", {2, 8, 1, 9, 3}},     // an unknown word is one [UNK]
        {"hello\tworld\u3000!", {2, 8, 9, 11, 3}},  // tabs and ideographic space are blanks
        {"hello\u200bworld", {2, 1, 3}},            // format characters are dropped: "helloworld"
        {"한국어", {2, 1, 3}},                      // stripping accents decomposes Hangul into jamo
        {"hello [SEP] world", {2, 8, 3, 9, 3}},     // special tokens are not split as punctuation
        {long_word, {2, 1, 3}},                     // longer than 100 characters
        {"hello hello hello hello hello hello hello hello", {2, 8, 8, 8, 8, 8, 8, 3}, 8},
        {"", {2, 3}},
    };
    for (const auto &c : cases) EXPECT_EQ(tok->encode(c.text, c.max_length), c.ids) << c.text;
}

TEST(WordPieceTokenizer, CasedTable) {
    TempDir dir;
    auto tok = Tokenizer::load(bert_folder(dir, "cased", false));
    // Without lower-casing the case must match the vocabulary: "Hello" has its own entry (18), but
    // "World" and "Café" have none and become [UNK]. Hangul is not decomposed here, so 한국어 is
    // found whole (19) and 문서를 splits into 20 and 21.
    const std::vector<Case> cases = {
        {"Hello, World!", {2, 18, 10, 1, 11, 3}},
        {"Café naïve", {2, 1, 17, 3}},
        {"한국어 문서를.", {2, 19, 20, 21, 22, 3}},
    };
    for (const auto &c : cases) EXPECT_EQ(tok->encode(c.text, c.max_length), c.ids) << c.text;
}

TEST(WordPieceTokenizer, VocabTxtFolderMatchesTokenizerJson) {
    TempDir dir;
    std::string vocab;
    for (const auto &t : VOCAB) vocab += t + "\n";
    write_file(dir.path() / "vocab" / "vocab.txt", vocab);
    write_file(dir.path() / "vocab" / "tokenizer_config.json", R"({"do_lower_case": true, "model_max_length": 512})");
    auto from_vocab = Tokenizer::load((dir.path() / "vocab").string());
    auto from_json = Tokenizer::load(bert_folder(dir, "json", true));
    // The texts reach lower-casing, accent stripping, the splitting of CJK characters, a special
    // token inside the text and an unknown word.
    for (std::string text : {"Hello, World!", "Unaffable café", "中文abc [MASK] x"})
        EXPECT_EQ(from_vocab->encode(text), from_json->encode(text)) << text;
    EXPECT_EQ(from_vocab->model_max_length(), std::optional<size_t>(512));
}

// ---- byte-level BPE -----------------------------------------------------------

TEST(BpeTokenizer, ByteLevelTable) {
    TempDir dir;
    // "\xC4\xA0" is the UTF-8 form of U+0120, the visible character byte-level BPE uses for the
    // space byte. A word after a space thus has its own pieces, such as id 15 for " world".
    Value vocab = {{"h", 0},          {"e", 1},
                   {"l", 2},          {"o", 3},
                   {"\xC4\xA0", 4},   {"w", 5},
                   {"r", 6},          {"d", 7},
                   {"he", 8},         {"ll", 9},
                   {"llo", 10},       {"hello", 11},
                   {"\xC4\xA0w", 12}, {"\xC4\xA0wor", 13},
                   {"or", 14},        {"\xC4\xA0world", 15},
                   {"<unk>", 16},     {"<s>", 17},
                   {"</s>", 18},      {"ld", 19}};
    // The position in the list is the rank, and the lowest rank present merges first. For "hello":
    // h+e, l+l, ll+o, he+llo give 11. For " world": the blank joins w, o joins r, those two join,
    // l joins d, and the last merge gives 15.
    Value merges = {"h e", "l l", "ll o", "he llo", "\xC4\xA0 w", "o r", "\xC4\xA0w or", "l d", "\xC4\xA0wor ld"};
    // The regex splits "hello world" into "hello" and " world" before any merge. With
    // add_prefix_space false the first word gets no blank, so it matches id 11.
    Value j = {{"added_tokens",
                {{{"id", 17}, {"content", "<s>"}, {"special", true}, {"normalized", false}},
                 {{"id", 18}, {"content", "</s>"}, {"special", true}, {"normalized", false}}}},
               {"normalizer", nullptr},
               {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}}},
               {"post_processor", {{"type", "RobertaProcessing"}, {"sep", {"</s>", 18}}, {"cls", {"<s>", 17}}}},
               {"model", {{"type", "BPE"}, {"unk_token", "<unk>"}, {"vocab", vocab}, {"merges", merges}}}};
    write_file(dir.path() / "tokenizer.json", j.dump());
    auto tok = Tokenizer::load(dir.str());
    EXPECT_EQ(tok->encode("hello world"), (Ids{17, 11, 15, 18}));
    EXPECT_EQ(tok->encode("hello!"), (Ids{17, 11, 16, 18}));  // no piece for "!"
    EXPECT_EQ(tok->encode("held"), (Ids{17, 8, 19, 18}));     // he + ld: merges in rank order
}

// The three steps share one folder, each write replacing the tokenizer.json before it. A missing
// file is NotFoundError; a model type that cannot be run and broken JSON both end as ValueError,
// so a caller need not handle the parser's own errors.
TEST(Tokenizer, RefusesWhatItCannotRun) {
    TempDir dir;
    EXPECT_THROW(Tokenizer::load(dir.str()), common::NotFoundError);
    write_file(dir.path() / "tokenizer.json", R"({"model": {"type": "WordLevel", "vocab": {}}})");
    EXPECT_THROW(Tokenizer::load(dir.str()), common::ValueError);
    write_file(dir.path() / "tokenizer.json", "{not json");
    EXPECT_THROW(Tokenizer::load(dir.str()), common::ValueError);
}

}  // namespace
}  // namespace docmill::models
