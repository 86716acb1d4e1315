#include "plugins/rag/docmill/processor/extract/read_limits.hpp"

#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/config_file.hpp"

namespace docmill::extract {

size_t size_setting(const std::string &name, size_t fallback) {
    auto value = deployment_setting(name);
    if (!value) return fallback;
    auto number = common::text::try_parse_int(common::text::strip(*value));
    if (!number || *number <= 0) return fallback;
    return static_cast<size_t>(*number);
}

size_t text_file_limit() { return size_setting("MAX_TEXT_FILE_BYTES", DEFAULT_MAX_TEXT_FILE_BYTES); }

void check_text_file_size(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const size_t limit = text_file_limit();
    // A sparse file counts by its length: reading it yields every byte.
    if (static_cast<uint64_t>(st.st_size) > limit)
        throw common::ValueError(path + " is larger than the limit of " + std::to_string(limit) +
                                 " bytes (MAX_TEXT_FILE_BYTES): " + std::to_string(st.st_size) + " bytes");
}

size_t fallback_text_limit(uint64_t file_size) {
    // These formats store every character in the file itself, in one byte (a
    // code page) or two (UTF-16), and never compressed; as UTF-8 a character
    // takes at most three bytes, and a reader's replacement for a special
    // character a few more, while the paragraph and page ends it adds stand
    // for records of eight bytes or more. So four times the file's size holds
    // any honest text with room to spare; the floor covers what a reader adds
    // around a tiny file. The overall ceiling keeps a huge file's text within
    // what one extraction is allowed to hold.
    constexpr uint64_t PER_FILE_BYTE = 4;
    constexpr uint64_t FLOOR = uint64_t{64} << 10;
    constexpr uint64_t CEILING = uint64_t{64} << 20;
    if (file_size > (CEILING - FLOOR) / PER_FILE_BYTE) return static_cast<size_t>(CEILING);
    return static_cast<size_t>(FLOOR + PER_FILE_BYTE * file_size);
}

}  // namespace docmill::extract
