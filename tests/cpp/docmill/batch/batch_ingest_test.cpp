/*
 * Checks the helpers of the batch run that need no host, store or message channel, each called
 * directly with literal inputs. Most tests walk a table of cases, and the streamed text after a
 * check names the input that failed. The expected values are the contract in full: rounding,
 * blanks, letter case, key order and even the words of the log lines are compared exactly. Where a
 * helper also reports how it decided, it does so through a pointer argument, and the test checks
 * that report next to the result.
 */
#include "plugins/rag/docmill/processor/batch/batch_ingest.hpp"

#include <gtest/gtest.h>

using docmill::batch::Value;

// The division comes first, in floating point: 29/100 is stored slightly below 0.29, so times 100
// it is 28.999999999999996 and truncates to 28. Multiplying first would give 29, and 57 of 100
// would give 57 instead of 56.
TEST(BatchPieces, PercentDividesBeforeTruncating) {
    struct Case {
        int64_t count, total, want;
    } cases[] = {{29, 100, 28}, {57, 100, 56}, {1, 3, 33}, {2, 3, 66}, {3, 3, 100}, {0, 5, 0}, {1, 2, 50}};
    for (const auto &c : cases)
        EXPECT_EQ(docmill::batch::progress_percent(c.count, c.total), c.want) << c.count << "/" << c.total;
}

// No user is named by a missing id, an id of blanks only, or "all" in any of the three spellings
// tested. Other ids keep their letter case, so "U7" and "u7" stay two owners.
TEST(BatchPieces, RunOwnerIsTheTrimmedIdUnlessItNamesNoUser) {
    struct Case {
        std::optional<std::string> given;
        std::optional<std::string> want;
    } cases[] = {{std::nullopt, std::nullopt},
                 {"", std::nullopt},
                 {"   ", std::nullopt},
                 {"ALL", std::nullopt},
                 {"All", std::nullopt},
                 {"all", std::nullopt},
                 {" U7 ", "U7"},
                 {"u7", "u7"},
                 // The test against "all" keeps the blanks; the owner loses them.
                 {" all ", "all"}};
    for (const auto &c : cases)
        EXPECT_EQ(docmill::batch::provided_owner(c.given), c.want) << c.given.value_or("<none>");
}

// The owner is the first folder below the base, however deep the file lies. A common text prefix
// is not enough: "/data/docs2" begins with "/data/docs" but is another folder. A file directly in
// the base, or the base itself, leaves no folder to name and falls back to "all". The base is
// normalized before comparing, so a trailing slash, "." and ".." make no difference.
TEST(BatchPieces, BaseFolderNamesOwnersByWholeComponents) {
    struct Case {
        std::string file, base, owner, line;
    } cases[] = {
        {"/data/docs/u9/a.pdf", "/data/docs", "u9", "Using subfolder as user ID: u9"},
        {"/data/docs/u9/2024/b.pdf", "/data/docs/", "u9", "Using subfolder as user ID: u9"},
        {"/data/docs/c.pdf", "/data/docs", "all", "No subfolder found, using default user ID: all"},
        {"/data/docs", "/data/docs", "all", "No subfolder found, using default user ID: all"},
        {"/srv/d.pdf", "/data/docs", "all", "File path does not start with base path, using default user ID: all"},
        {"/data/docs2/e.pdf", "/data/docs", "all",
         "File path does not start with base path, using default user ID: all"},
        {"/data/docs/u3/f.pdf", "/data/./x/../docs/", "u3", "Using subfolder as user ID: u3"},
    };
    for (const auto &c : cases) {
        // A new string for each case, so a call that wrote no line cannot pass on the line of the
        // case before.
        std::string line;
        EXPECT_EQ(docmill::batch::base_folder_owner(c.file, c.base, &line), c.owner) << c.file;
        EXPECT_EQ(line, c.line) << c.file;
    }
}

// The limit counts characters, not bytes: "가" takes three bytes in UTF-8, so 100 of the 250
// characters are 300 of 750 bytes. The dots are added even to a text of 30 characters that was not
// cut, and a null page is written as "None".
TEST(BatchPieces, ImageDescriptionQuotesTheFirstHundredCharacters) {
    const std::string short_text(30, 'a');
    EXPECT_EQ(docmill::batch::image_description(3, short_text),
              "이 문서의 3페이지에 포함된 이미지: " + short_text + "...");
    std::string korean;
    for (int k = 0; k < 250; ++k) korean += "가";
    std::string first;
    for (int k = 0; k < 100; ++k) first += "가";
    EXPECT_EQ(docmill::batch::image_description(Value(nullptr), korean),
              "이 문서의 None페이지에 포함된 이미지: " + first + "...");
}

TEST(BatchPieces, ChunkTextAndGraphSwitch) {
    // A "text" key that is present wins even when empty. "content" is read only when the key is
    // absent, not when its value is blank.
    EXPECT_EQ(docmill::batch::chunk_item_text(Value({{"text", ""}, {"content", "B"}})), "");
    EXPECT_EQ(docmill::batch::chunk_item_text(Value({{"content", "B"}})), "B");
    EXPECT_EQ(docmill::batch::chunk_item_text(Value::object()), "");
    EXPECT_EQ(docmill::batch::chunk_item_text(Value("plain")), "plain");

    // Strings are matched without regard to case but with their blanks kept, so " true" is off.
    // Other values go by truthiness: 2 is on, 0 and null are off. The third field tells whether
    // the string rule made the decision.
    struct Case {
        Value v;
        bool on, text_rule;
    } cases[] = {{"TRUE", true, true},   {"Yes", true, true},  {"1", true, true}, {"on", true, true},
                 {" true", false, true}, {"off", false, true}, {"", false, true}, {true, true, false},
                 {false, false, false},  {0, false, false},    {2, true, false},  {nullptr, false, false}};
    for (const auto &c : cases) {
        bool rule = false;
        EXPECT_EQ(docmill::batch::graph_switch_on(c.v, &rule), c.on) << c.v.dump();
        EXPECT_EQ(rule, c.text_rule) << c.v.dump();
    }
}

// The keys are compared as a sequence that is not alphabetical, so the record must keep insertion
// order. A new key has to be added here at its exact place.
TEST(BatchPieces, MetadataRecordHasItsTwentyNineKeysInOrder) {
    Value enhanced = {{"embedding", {0.1}},
                      {"questions", {"무엇인가?"}},
                      {"keywords", Value::array()},
                      {"topics", {"a", "b"}},
                      {"enhanced", true}};
    docmill::batch::BatchMetadataInput in;
    in.source_name = "a.txt";
    in.full_path = "/d/a.txt";
    in.user_id = "u7";
    in.i = 2;
    in.total_chunks = 3;
    // Both flags are set to show which one wins: the chunk type must come out as "table", while
    // both counts become 1 from the flags alone.
    in.has_table = true;
    in.has_image = true;
    in.rag_mode = "fast";
    in.chunking_strategy = "default";
    // Held as a pointer, so the enhancement record must outlive the call below.
    in.enhanced = &enhanced;
    Value m = docmill::batch::batch_chunk_metadata(in);
    std::vector<std::string> keys;
    for (const auto &[k, v] : m.items()) keys.push_back(k);
    const std::vector<std::string> want = {"source",
                                           "filename",
                                           "full_path",
                                           "chunk_index",
                                           "total_chunks",
                                           "quality_score",
                                           "has_table",
                                           "has_image",
                                           "has_tables",
                                           "has_images",
                                           "table_count",
                                           "image_count",
                                           "chunk_type",
                                           "timestamp",
                                           "modification_date",
                                           "user_id",
                                           "page_number",
                                           "total_pages",
                                           "file_hash",
                                           "rag_mode",
                                           "chunking_strategy",
                                           "extraction_method",
                                           "enhanced_embedding",
                                           "extracted_questions",
                                           "extracted_keywords",
                                           "extracted_topics",
                                           "question_count",
                                           "keyword_count",
                                           "topic_count"};
    EXPECT_EQ(keys, want);
    EXPECT_EQ(m["chunk_type"], "table");
    EXPECT_EQ(m["table_count"], 1);
    EXPECT_EQ(m["image_count"], 1);
    // The lists are stored as JSON text, with Korean left unescaped and a blank after each comma,
    // as the topics below show. The counts are taken from the lists and stay numbers.
    EXPECT_EQ(m["extracted_questions"], "[\"무엇인가?\"]");
    EXPECT_EQ(m["extracted_keywords"], "[]");
    EXPECT_EQ(m["extracted_topics"], "[\"a\", \"b\"]");
    EXPECT_EQ(m["topic_count"], 2);
    EXPECT_EQ(m["extraction_method"], "add_documents_async");
}
