#include "plugins/rag/docmill/store/read_file.hpp"

#include <sys/stat.h>

#include "common/errors.hpp"

namespace docmill::store {

ReadFile read_file_identity(const std::string &path) {
    ReadFile out;
    out.path = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return out;
    out.found = true;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    return out;
}

bool file_in_place(const ReadFile &file) {
    const ReadFile now = read_file_identity(file.path);
    return file.found && now.found && now.device == file.device && now.inode == file.inode;
}

std::string file_gone_message() {
    return "The file was removed or replaced while it was stored; nothing of it was kept";
}

void require_file_in_place(const ReadFile &file) {
    if (!file_in_place(file)) throw common::RuntimeError(file_gone_message());
}

}  // namespace docmill::store
