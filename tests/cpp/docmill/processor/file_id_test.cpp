/*
 * Pins file ids to fixed values, so that a change in path normalisation or in the UUID step shows
 * up as a changed id. One table covers the path rules, and a separate known value checks the
 * hashing alone.
 */
#include "plugins/rag/docmill/processor/file_id.hpp"

#include <gtest/gtest.h>

#include "common/uuid.hpp"

// Expected ids computed with Python: uuid.uuid5(uuid.NAMESPACE_URL, posixpath.normpath(p)).
TEST(FileId, MatchesPythonUuid5OverTheNormalisedPath) {
    // Normalisation works on the text only. Spellings such as a//b/ and a/c/../b share one id, but
    // a/b and /home/u/a/b do not. Exactly two leading slashes are kept, three collapse to one, and
    // an empty path equals ".".
    const std::pair<const char *, const char *> table[] = {
        {"docs//a/./b/../c.txt", "9cff7a03-0420-580c-9ef6-3bf4b65c155e"},
        {"docs/a/c.txt", "9cff7a03-0420-580c-9ef6-3bf4b65c155e"},
        {"a/b", "91410e86-9161-5317-9576-be5c7660f085"},
        {"a//b/", "91410e86-9161-5317-9576-be5c7660f085"},
        {"./a/b", "91410e86-9161-5317-9576-be5c7660f085"},
        {"a/c/../b", "91410e86-9161-5317-9576-be5c7660f085"},
        {"/home/u/a/b", "aa1aca08-49e3-59e0-ab63-241cc88fe4df"},
        {"//x", "6deb3028-ed07-5a1a-84f1-6e00366fb55f"},
        {"/x", "89b29fb0-796f-52fe-9719-fb5386e550bb"},
        {"///x", "89b29fb0-796f-52fe-9719-fb5386e550bb"},
        {"", "772d1b9a-605b-5db6-bf8f-ff7ed044d8fc"},
        {".", "772d1b9a-605b-5db6-bf8f-ff7ed044d8fc"},
        {"../a/../../b", "f85ea569-cc1e-580b-9251-a491f7a58319"},
        {"~/x", "19c97392-1e19-5d10-ba82-21436e37be0d"},
        {"/..", "d15aacfd-62b6-594e-93cf-85baa5e441ec"},
        {"한글/문서.hwp", "8ea65c74-373e-5d8e-bf35-2c14962f9434"},
    };
    for (auto [path, id] : table) EXPECT_EQ(docmill::generate_file_id(path), id) << path;
}

TEST(FileId, Rfc4122DnsExample) {
    // The worked example of RFC 4122's errata and of Python's documentation.
    EXPECT_EQ(common::uuid::uuid5_text(common::uuid::NAMESPACE_DNS, "python.org"),
              "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}
