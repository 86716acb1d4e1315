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

}  // namespace docmill::extract
