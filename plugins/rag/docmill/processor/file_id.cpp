#include "plugins/rag/docmill/processor/file_id.hpp"

#include "common/paths.hpp"
#include "common/uuid.hpp"

namespace docmill {

std::string generate_file_id(std::string_view file_path) {
    // Symbolic links and "~" are left alone on purpose: the id must not depend
    // on the file system or on who asks.
    return common::uuid::uuid5_text(common::uuid::NAMESPACE_URL, common::paths::normpath(file_path));
}

}  // namespace docmill
