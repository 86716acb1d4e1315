#include "plugins/rag/docmill/library/folder_watch.hpp"

#include <unordered_set>

#include "common/file_tree.hpp"
#include "common/paths.hpp"
#include "plugins/rag/docmill/library/library_rules.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill::library {

namespace {

common::Value watch_result(const char *status, const std::string &message) {
    return common::Value::object({{"status", status}, {"message", message}, {"results", common::Value::array()}});
}

}  // namespace

std::string watch_base_folder(const std::string &directory_path, const std::string &documents_root) {
    if (documents_root.empty()) return directory_path;
    const std::string dir = common::paths::abspath(directory_path), root = common::paths::abspath(documents_root);
    return common::file_tree::within(dir, root) ? documents_root : directory_path;
}

std::vector<std::string> scan_folder(const std::string &directory_path, const store::LibraryRoot &root,
                                     const store::RowsLeft &rows_left) {
    std::vector<std::string> found;
    std::unordered_set<std::string> seen;
    common::file_tree::walk(directory_path, [&](common::file_tree::WalkedFolder &f) {
        if (rows_left && !root.empty()) store::settle_walked_folder(f, root, rows_left);
        for (const auto &file : f.files) {
            if (!is_supported_name(file.name)) continue;
            std::string full = common::paths::join(f.path, file.name);
            if (seen.insert(full).second) found.push_back(std::move(full));
        }
    });
    return found;
}

WatchOutcome watch_directory(const std::string &directory_path, WatchPorts &ports) {
    WatchOutcome out;
    bool replaced = false;
    try {
        // A name holding NUL names nothing on disk (the system would read it cut short).
        if (directory_path.find('\0') != std::string::npos || !common::paths::exists(directory_path)) {
            out.result = watch_result("error", "Directory not found: " + directory_path);
            return out;
        }
        const common::Value settings = get_rag_settings();
        const common::Value *root = common::member(settings, "rag_docs_path");
        const std::string docs_root = root && root->is_string() ? root->get<std::string>() : "";
        const std::vector<std::string> current =
            scan_folder(directory_path, store::library_root(docs_root), ports.rows_left());
        std::optional<std::unordered_set<std::string>> before = ports.record();
        std::vector<std::string> new_files;
        for (const auto &path : current)
            if (!before || !before->contains(path)) new_files.push_back(path);
        ports.replace_record(current);
        replaced = true;
        if (new_files.empty()) {
            out.result = watch_result("success", "No new files found");
            return out;
        }
        logger().info("\nFound " + std::to_string(new_files.size()) + " new files in " + directory_path);
        ports.add_documents(new_files, watch_base_folder(directory_path, docs_root));
        out.handed_off = true;
        return out;
    } catch (const std::exception &e) {
        const std::string message = e.what();
        if (replaced) ports.restore_record();
        logger().info("Error in watch_directory: " + message);
        ports.print_failure(std::current_exception());
        out.result = watch_result("error", message);
        return out;
    }
}

}  // namespace docmill::library
