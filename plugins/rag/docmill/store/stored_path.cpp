#include "plugins/rag/docmill/store/stored_path.hpp"

#include <sys/stat.h>

#include "common/codecs.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"

namespace docmill::ingest {

namespace {

namespace paths = common::paths;

bool holds_escape(const std::string &stored) { return stored.find("\\x") != std::string::npos; }

// repr() of the str Python gives for the path (os.fsdecode): the two names
// of a clash differ there ('bad\\xff.txt' against 'bad\\udcff.txt') where
// their stored forms do not. Each byte that is not UTF-8 is carried as its
// escaping surrogate, which repr writes "\\udcNN".
std::string shown(const std::string &path) {
    std::string carried;
    for (size_t pos = 0; pos < path.size();) {
        const auto lead = static_cast<unsigned char>(path[pos]);
        const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        if (len && pos + len <= path.size() && common::text::is_valid_utf8(std::string_view(path).substr(pos, len))) {
            carried.append(path, pos, len);
            pos += len;
            continue;
        }
        const unsigned surrogate = 0xDC00u + lead;
        carried += static_cast<char>(0xED);
        carried += static_cast<char>(0x80 | ((surrogate >> 6) & 0x3F));
        carried += static_cast<char>(0x80 | (surrogate & 0x3F));
        ++pos;
    }
    return common::text::repr(carried);
}

}  // namespace

std::string stored_path_text(const std::string &path) {
    if (common::text::is_valid_utf8(path)) return path;
    return common::codecs::decode(path, "utf-8", common::codecs::Errors::BACKSLASHREPLACE);
}

std::string stored_source(const std::string &folder, const std::string &name) {
    return stored_path_text(paths::abspath(paths::join(folder, name)));
}

std::vector<std::string> files_sharing_stored_path(const std::string &path) {
    std::vector<std::string> others;
    const std::string abs = paths::abspath(path);
    if (!holds_escape(stored_path_text(abs))) return others;
    // Every spelling of the whole path: each part whose stored form holds an
    // escape may be any entry of its folder with that stored form (a folder
    // "d\xff" beside a folder holding the byte, and so on down), so the
    // spellings are followed from the root one part at a time.
    std::vector<std::string> spellings = {"/"};
    for (size_t start = 1; start < abs.size();) {
        size_t slash = abs.find('/', start);
        if (slash == std::string::npos) slash = abs.size();
        const std::string name = abs.substr(start, slash - start);
        start = slash + 1;
        const std::string stored = stored_path_text(name);
        std::vector<std::string> next;
        for (const auto &at : spellings) {
            if (!holds_escape(stored)) {
                next.push_back(paths::join(at, name));
                continue;
            }
            for (const auto &entry : paths::list_folder(at).value_or(std::vector<paths::FolderEntry>{}))
                if (stored_path_text(entry.name) == stored) next.push_back(paths::join(at, entry.name));
        }
        spellings = std::move(next);
    }
    for (const auto &other : spellings) {
        struct stat st {};
        if (other != abs && ::stat(other.c_str(), &st) == 0 && S_ISREG(st.st_mode)) others.push_back(other);
    }
    return others;
}

std::string shared_stored_path_error(const std::string &path) {
    const std::vector<std::string> others = files_sharing_stored_path(path);
    return others.empty() ? std::string() : shared_stored_path_message(path, others);
}

std::string shared_stored_path_message(const std::string &path, const std::vector<std::string> &others) {
    std::string named = shown(paths::abspath(path));
    for (const auto &other : others) named += " and " + shown(other);
    return "Files of one folder share a stored name and could not be told apart in the store: " + named +
           " are all stored as " + common::text::repr(stored_path_text(paths::abspath(path))) + "; rename one of them";
}

}  // namespace docmill::ingest
