#include "plugins/rag/docmill/library/library_copy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/file_identity.hpp"
#include "common/file_tree.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/library/library_rules.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"

namespace docmill::library {

namespace {

namespace ft = common::file_tree;
namespace paths = common::paths;

// Enough names for any run of collisions one second can produce.
constexpr int MAX_NAME_ATTEMPTS = 10000;

// The n-th name tried for `base` + `ext`: the name itself, then the
// time-stamped one, then the time-stamped one with a counter (report_T_1.pdf).
class Renamer {
  public:
    Renamer(std::string base, std::string ext, const SecondsClock &clock)
        : base_(std::move(base)), ext_(std::move(ext)), clock_(clock) {}
    std::optional<std::string> operator()(int attempt) {
        if (attempt == 0) return base_ + ext_;
        if (attempt >= MAX_NAME_ATTEMPTS) return std::nullopt;
        if (!stamp_) stamp_ = clock_ ? clock_() : static_cast<int64_t>(std::floor(common::clock::now()));
        std::string name = base_ + "_" + std::to_string(*stamp_);
        if (attempt > 1) name += "_" + std::to_string(attempt - 1);
        return name + ext_;
    }

  private:
    std::string base_, ext_;
    const SecondsClock &clock_;
    std::optional<int64_t> stamp_;
};

struct Destination {
    ft::OpenFolder folder;
    std::string abs_path;
    struct stat status {};
};

void log_skipped_source(const std::string &abs_source) {
    auto &log = logger();
    log.info("Skipping source path that is same as or subdirectory of RAG_DOCS_PATH: " + abs_source);
    if (paths::isdir(abs_source)) {
        ft::walk(abs_source, [&](ft::WalkedFolder &f) {
            for (const auto &file : f.files)
                if (is_supported_name(file.name))
                    log.info("Skipping file already in RAG_DOCS_PATH: " + paths::join(f.path, file.name));
        });
    } else if (paths::isfile(abs_source) && is_supported_name(abs_source)) {
        log.info("Skipping file already in RAG_DOCS_PATH: " + abs_source);
    }
}

void copy_single_file(const std::string &abs_source, const Destination &dest, const SecondsClock &clock,
                      std::vector<std::string> &copied) {
    const std::string file_name = paths::basename(abs_source);
    auto [base, ext] = paths::splitext(file_name);
    Renamer names(base, ext, clock);
    // A source named as such is read through a link, as the caller named it.
    const std::string used = ft::copy_file_into(abs_source, true, dest.folder, std::ref(names));
    const std::string dest_path = paths::join(dest.abs_path, used);
    logger().info("Copied file: " + abs_source + " -> " + dest_path);
    copied.push_back(dest_path);
}

// Whether the walked sub-folder is the destination (by name or by identity):
// a source holding the library must not copy the copies it is making.
bool is_destination(const std::string &path, const Destination &dest) {
    if (paths::abspath(path) == dest.abs_path) return true;
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && common::same_file(st, dest.status);
}

void copy_folder(const std::string &abs_source, const Destination &dest, const SecondsClock &clock,
                 std::vector<std::string> &copied) {
    const std::string dir_name = paths::basename(abs_source);
    // The receiving folder is made (exclusively: never merged into one that
    // exists) when the first file is copied, so a source without documents
    // leaves nothing behind.
    std::optional<ft::OpenFolder> dest_dir;
    std::string dest_dir_path;
    Renamer dir_names(dir_name, "", clock);
    auto receiving = [&]() -> const ft::OpenFolder & {
        if (dest_dir) return *dest_dir;
        for (int attempt = 0;; ++attempt) {
            std::optional<std::string> name = dir_names(attempt);
            if (!name) throw common::OSError(common::errno_message(EEXIST, paths::join(dest.abs_path, dir_name)));
            if (dest.folder.make_child(*name)) {
                dest_dir = dest.folder.child(*name);
                dest_dir_path = paths::join(dest.abs_path, *name);
                return *dest_dir;
            }
        }
    };
    const size_t prefix = abs_source.ends_with("/") ? abs_source.size() : abs_source.size() + 1;
    ft::walk(abs_source, [&](ft::WalkedFolder &f) {
        std::erase_if(f.folders,
                      [&](const std::string &name) { return is_destination(paths::join(f.path, name), dest); });
        const std::string rel_folder = f.path.size() > prefix ? f.path.substr(prefix) : "";
        for (const auto &file : f.files) {
            // A link inside a source folder could pull any readable file into the library.
            if (file.link || !is_supported_name(file.name)) continue;
            const std::string src_file = paths::join(f.path, file.name);
            ft::OpenFolder target = receiving().descend({});
            for (const auto &part : common::text::split(rel_folder, "/"))
                if (!part.empty()) target = target.child_made(part);
            ft::copy_file_into(src_file, false, target, [&](int attempt) -> std::optional<std::string> {
                return attempt == 0 ? std::optional<std::string>(file.name) : std::nullopt;
            });
            const std::string dst_file = rel_folder.empty() ? paths::join(dest_dir_path, file.name)
                                                            : paths::join({dest_dir_path, rel_folder, file.name});
            logger().info("Copied file: " + src_file + " -> " + dst_file);
            copied.push_back(dst_file);
        }
    });
}

}  // namespace

std::vector<std::string> copy_to_rag_docs_path(const CopyRequest &request, const SecondsClock &clock,
                                               std::vector<size_t> *origins) {
    auto &log = logger();
    const bool user = selects_user_folder(request.user_id);
    if (user && !usable_user_folder_name(*request.user_id))
        throw common::ValueError("Invalid user ID: " + common::text::repr(*request.user_id));
    if (!user && !request.all_users) throw common::ValueError("User ID must be specified");

    const std::string &root = request.rag_docs_path;
    if (!paths::exists(root)) {
        paths::makedirs(root);
        log.info("Created RAG documents directory: " + root);
    }
    const std::string real_root = ft::realpath(root);
    ft::OpenFolder root_folder = ft::OpenFolder::open(real_root);

    Destination dest;
    std::string dest_given = root;
    if (user) {
        dest_given = paths::join(root, *request.user_id);
        root_folder.make_child(*request.user_id);
        // A user's folder that is a link (leading out of the library, or into
        // another user's folder) is no folder of the library's own.
        auto entry = root_folder.entry(*request.user_id);
        if (!entry || S_ISLNK(entry->st_mode) || !ft::strictly_below(ft::realpath(dest_given), real_root))
            throw common::ValueError("User directory is not a folder of the RAG documents directory: " + dest_given);
        dest.folder = root_folder.child(*request.user_id);
        log.info("Created user directory: " + dest_given);
    } else {
        dest.folder = root_folder.descend({});
    }
    dest.abs_path = paths::abspath(dest_given);
    dest.status = dest.folder.status();
    log.info("RAG documents path (absolute): " + dest.abs_path);

    std::vector<std::string> copied;
    for (size_t index = 0; index < request.sources.size(); ++index) {
        // Every copy made so far (an error ends the call) came from an earlier source.
        if (origins) origins->resize(copied.size(), index == 0 ? 0 : index - 1);
        const std::string abs_source = paths::abspath(request.sources[index]);
        log.info("Source path (absolute): " + abs_source);
        if (abs_source == dest.abs_path || abs_source.starts_with(dest.abs_path + "/")) {
            log_skipped_source(abs_source);
            continue;
        }
        if (paths::isfile(abs_source))
            copy_single_file(abs_source, dest, clock, copied);
        else if (paths::isdir(abs_source))
            copy_folder(abs_source, dest, clock, copied);
    }
    if (origins) origins->resize(copied.size(), request.sources.empty() ? 0 : request.sources.size() - 1);
    return copied;
}

}  // namespace docmill::library
