// What the document writers read back from a cache folder: the shared prefix,
// figure captions paired by sequence number, CSV as Python's csv module reads
// it, and a text artifact's content as paragraphs.
#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"
#include "services/report/plancraft/cache/content_text.hpp"
#include "services/report/plancraft/cache/csv_reader.hpp"

namespace pc = plancraft::cache;

// A name is four fields joined by dashes, and a field may itself hold underscores or Korean text,
// so it cannot simply be split apart again.
TEST(ArtifactPrefix, FourFieldsAndCodePointOrder) {
    EXPECT_EQ(pc::artifact_prefix("01", "02", "시장_분석", "규모"), "01-02-시장_분석-규모");
    // Names are compared as plain text and not by number. Capital B comes before a, and after
    // "a-1" the character 0 sorts before the underscore, which gives "a-10.png", "a-1_.png",
    // "a-2.png".
    EXPECT_EQ(pc::sorted_names({"a-2.png", "a-10.png", "a-1_.png", "B"}),
              (std::vector<std::string>{"B", "a-10.png", "a-1_.png", "a-2.png"}));
}

TEST(NewestContentFile, OwnPrefixHighestNumber) {
    // The prefix must be followed directly by "-content-" and a number. Of the six names just the
    // ones ending in 10 and 9 qualify, and they are compared as numbers: as text, 9 would win.
    const std::string p = "01-02-시장-규모";
    // Listing order and other names holding "content" never decide.
    std::vector<std::string> names{
        p + "-content-10.json",   p + "-chart-content-1.png",         p + "-content-9.json",
        p + "_x-content-99.json", "01-02-시장-규모2-content-50.json", p + "-contents-70.json"};
    EXPECT_EQ(pc::newest_content_file(names, p), p + "-content-10.json");
    // Finding no content file is a normal outcome and gives an empty string, while a content file
    // whose number is unreadable raises.
    EXPECT_EQ(pc::newest_content_file({p + "-chart-1.png"}, p), "");
    EXPECT_THROW(pc::newest_content_file({p + "-content-x.json"}, p), common::ValueError);
}

TEST(PairedDataFile, TheImagesOwnNumberOnly) {
    const std::string image = "p-diagram-", data = "p-diagramdata-";
    // The numbers 3 and 03 are equal, so listing order decides between them. The entry with x is
    // passed over without an error, and "4.json.bak" does not serve as data for image 4.
    std::vector<std::string> files{"p-diagramdata-10.json", "p-diagramdata-3.json", "p-diagramdata-x.json",
                                   "p-diagramdata-4.json.bak", "p-diagramdata-03.json"};
    // An image number is matched whole: image 1 finds nothing although 10 starts with the same
    // digit. An image without a number, or with another prefix, has no partner either.
    struct Case {
        std::string image;
        std::optional<std::string> expected;
    } cases[] = {
        {"p-diagram-3_.png", "p-diagramdata-3.json"},  // the first listed of equal numbers
        {"p-diagram-10_.png", "p-diagramdata-10.json"},
        {"p-diagram-1_.png", std::nullopt},
        {"p-diagram-4_.png", std::nullopt},
        {"p-diagram-_.png", std::nullopt},
        {"q-diagram-3_.png", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(pc::paired_data_file(c.image, image, files, data), c.expected) << c.image;
    // The underscore before ".png" is optional, so image names with and without it pair the same
    // way.
    EXPECT_EQ(pc::paired_data_file("p-flowchart-2.png", "p-flowchart-", {"p-flowchartdata-2.json"}, "p-flowchartdata-"),
              "p-flowchartdata-2.json");
}

TEST(CsvReader, PythonsDefaultDialect) {
    using Rows = std::vector<pc::CsvRecord>;
    // A final line end adds no record, but a blank line is a record without fields. A lone CR ends
    // a record, and CRLF inside quotes becomes LF. A quote opens a quoted field just at the
    // field's start, text after the closing quote is appended ("b"c gives bc), and a quote still
    // open at the end of input is accepted.
    struct Case {
        const char *text;
        Rows rows;
    } cases[] = {
        {"", {}},
        {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"a\rb\r", {{"a"}, {"b"}}},
        {"\n\n", {{}, {}}},
        {"a,\n,b", {{"a", ""}, {"", "b"}}},
        {"\"x,y\",\"\"\n", {{"x,y", ""}}},
        {"\"say \"\"hi\"\"\"\n", {{"say \"hi\""}}},
        {"\"two\r\nlines\",z\n", {{"two\nlines", "z"}}},
        {"x\"y\" z,\"b\"c\n", {{"x\"y\" z", "bc"}}},
        {"\"open", {{"open"}}},
        {"\"a\"", {{"a"}}},
        {" 1 ,2", {{" 1 ", "2"}}},
    };
    for (const auto &c : cases) EXPECT_EQ(pc::csv_records_of_text(c.text), c.rows) << c.text;
    // 131072 characters is the default field limit of Python's csv module. The pair of checks pins
    // the boundary: a field of exactly that length passes and one character more raises.
    EXPECT_THROW(pc::csv_records_of_text(std::string(131073, 'x')), common::ValueError);
    EXPECT_NO_THROW(pc::csv_records_of_text(std::string(131072, 'x')));
}

TEST(ContentText, FormsAndKeyTests) {
    auto v = [](const char *json) { return common::loads(json); };
    EXPECT_EQ(pc::content_text(v(R"("a\nb")")), "a\nb");
    // The top-level list becomes one line per element, by the element's type: strings stay bare,
    // objects become one-line JSON, and scalars and nested lists take Python's spelling, such as
    // None and 'a' in single quotes.
    EXPECT_EQ(pc::content_text(v(R"(["x", {"k": "줄\n바꿈", "n": 1}, 1.0, 1e16, 1e-05, true, null, [1, "a"]])")),
              "x\n{\"k\": \"줄\\n바꿈\", \"n\": 1}\n1.0\n1e+16\n1e-05\nTrue\nNone\n[1, 'a']");
    // An object at the top level is written as JSON indented by two spaces, unlike an object
    // inside a list, and an empty object stays on one line.
    EXPECT_EQ(pc::content_text(v(R"({"a": [1, {}], "b": "이"})")),
              "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": \"이\"\n}");
    EXPECT_THROW(pc::content_text(v("3")), common::TypeError);
    // Lines are trimmed before the empty ones are dropped, and U+3000 and \x1f count as white
    // space, so four lines leave two.
    EXPECT_EQ(pc::paragraph_lines(" 가 \r\n\u3000\n\n나\x1f"), (std::vector<std::string>{"가", "나"}));

    // The membership test follows Python's "in": a key of an object, an element of a list, a
    // substring of a text. Null raises instead of answering false.
    EXPECT_TRUE(pc::json_contains(v(R"({"content": 1})"), "content"));
    EXPECT_TRUE(pc::json_contains(v(R"(["content"])"), "content"));
    EXPECT_TRUE(pc::json_contains(v(R"("the content here")"), "content"));
    EXPECT_FALSE(pc::json_contains(v("[1]"), "content"));
    EXPECT_THROW(pc::json_contains(v("null"), "content"), common::TypeError);
    // Passing the membership test does not make a lookup valid: a list can contain "content" and
    // still raise TypeError when indexed by it.
    EXPECT_THROW(pc::json_item(v(R"(["content"])"), "content"), common::TypeError);
    EXPECT_THROW(pc::json_item(v("{}"), "content"), common::KeyError);
}
