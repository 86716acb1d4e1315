#include "plugins/rag/docmill/library/document_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "common/errors.hpp"
#include "common/file_identity.hpp"
#include "common/file_tree.hpp"
#include "common/paths.hpp"
#include "plugins/rag/docmill/library/library_rules.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/removal_aside.hpp"
#include "plugins/rag/docmill/store/removal_rows.hpp"
#include "plugins/rag/docmill/store/stored_path.hpp"

namespace docmill::library {

namespace {

using common::Value;
namespace ft = common::file_tree;
namespace paths = common::paths;

// Documents removed in one transaction, each holding four lock slots of
// the server's table (stock settings: 64 a connection, 6,400 in all).
constexpr size_t GROUP_DOCUMENTS = 200;

Value error_record(const std::string &message) { return Value::object({{"status", "error"}, {"message", message}}); }

Value source_filter(const std::string &source, const std::optional<std::string> &owner) {
    Value filter = Value::object();
    if (owner) filter["user_id"] = *owner;
    filter["source"] = source;
    return filter;
}

// Where one request may act.
struct Scope {
    std::string rag_docs_path;  // as the settings give it
    std::string abs_root;       // its absolute form
    std::string real_root;      // with links resolved
    std::string target_path;    // the root, or the root joined with the user id
    std::string abs_target;
    std::string real_target;
    std::optional<std::string> user_id;  // set when the user rule holds
};

// The folder `folder` (absolute, normal, within the root) opened from the
// resolved root one component at a time, never through a link: whatever was
// planted on the way, the operation stays inside the library.
ft::OpenFolder open_in_library(const std::string &folder, const Scope &scope) {
    if (!ft::within(folder, scope.abs_root)) throw common::OSError(common::errno_message(EXDEV, folder));
    std::vector<std::string> parts;
    if (folder != scope.abs_root) {
        std::string_view rest(folder);
        rest.remove_prefix(scope.abs_root == "/" ? 1 : scope.abs_root.size() + 1);
        for (size_t start = 0; start <= rest.size();) {
            size_t slash = rest.find('/', start);
            if (slash == std::string_view::npos) slash = rest.size();
            parts.emplace_back(rest.substr(start, slash - start));
            start = slash + 1;
        }
    }
    return ft::OpenFolder::open(scope.real_root).descend(parts);
}

// The removal keeps the images folder `.extracts/<stem>` when it is not the
// removed document's alone: another document of the same stem beside it
// (a.docx beside a.pdf) still uses it, and in a user's own folder
// `.extracts/rerirova` holds that user's graph artifacts.
bool images_are_the_documents_alone(const ft::OpenFolder &folder, const std::string &folder_path,
                                    const std::string &name, const std::string &doc_name, const Scope &scope) {
    if (doc_name == "rerirova" && paths::dirname(folder_path) == scope.abs_root && folder_path != scope.abs_root)
        return false;
    for (const auto &other : folder.names()) {
        if (other == name || paths::splitext(other).first != doc_name) continue;
        auto st = folder.entry(other);
        if (st && !S_ISDIR(st->st_mode)) return false;
    }
    return true;
}

class Removal {
  public:
    Removal(const RemovalRequest &request, RemovalPorts &ports) : request_(request), ports_(ports) {}

    RemovalOutcome run() {
        RemovalOutcome out;
        try {
            out.result = checked_run(out);
        } catch (const std::exception &e) {
            logger().info(std::string("Error removing documents: ") + e.what());
            out.result = error_record(e.what());
            out.result["file_paths"] = nullptr;
            out.result["user_id"] = nullptr;
            out.path_index.reset();
        }
        return out;
    }

  private:
    Value checked_run(RemovalOutcome &out) {
        auto &log = logger();
        if (!request_.paths_given) {
            Value r = error_record("File or directory path must be specified");
            r["file_paths"] = nullptr;
            r["user_id"] = nullptr;
            return r;
        }
        if (request_.user_id_given && !request_.user_id)
            throw common::TypeError("user_id must be str or None, not " + request_.user_id_kind);
        const bool user = selects_user_folder(request_.user_id);
        if (!user && !request_.all_users) {
            Value r = error_record("User ID must be specified");
            r["file_paths"] = nullptr;
            r["user_id"] = nullptr;
            return r;
        }

        scope_.rag_docs_path = ports_.documents_root();
        if (!paths::exists(scope_.rag_docs_path))
            return error_record("RAG documents path does not exist: " + scope_.rag_docs_path);
        scope_.abs_root = paths::abspath(scope_.rag_docs_path);
        scope_.real_root = ft::realpath(scope_.rag_docs_path);
        library_ = store::library_at(scope_.rag_docs_path);
        scope_.target_path = scope_.rag_docs_path;
        if (user) {
            scope_.target_path = paths::join(scope_.rag_docs_path, *request_.user_id);
            // One component only (the strictly-below test alone let "bob/../alice"
            // reach alice's folder), and a folder of the library's own, not a link.
            struct stat st {};
            if (!usable_user_folder_name(*request_.user_id) || !paths::exists(scope_.target_path) ||
                ::lstat(scope_.target_path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
                !ft::strictly_below(paths::abspath(scope_.target_path), scope_.abs_root) ||
                !ft::strictly_below(ft::realpath(scope_.target_path), scope_.real_root))
                return error_record("User directory does not exist: " + scope_.target_path);
            scope_.user_id = request_.user_id;
        }
        scope_.abs_target = paths::abspath(scope_.target_path);
        scope_.real_target = ft::realpath(scope_.target_path);

        if (request_.paths_error) throw common::TypeError(*request_.paths_error);
        std::vector<std::string> targets;
        for (size_t i = 0; i < request_.paths.size(); ++i) {
            const RemovalPath &item = request_.paths[i];
            try {
                std::optional<Value> early = accept_and_expand(item, targets);
                if (early) return *early;
            } catch (const std::exception &e) {
                log.info("Error processing path " + item.shown + ": " + e.what());
                Value r = error_record(std::string("Error processing path: ") + e.what());
                r["path"] = nullptr;
                out.path_index = i;
                return r;
            }
        }
        if (targets.empty() && !finished_asked_) {
            Value r = error_record("No valid documents found to delete");
            r["target_path"] = scope_.target_path;
            return r;
        }
        if (!targets.empty()) {
            log.info("Found " + std::to_string(targets.size()) + " files to process");
            for (const auto &t : targets) log.info("- " + t);
        }

        const std::set<std::string> listed(targets.begin(), targets.end());
        // Files removed with an earlier one whose stored name they share: their
        // own turn has been taken (a path named twice still gets its second).
        std::map<std::string, int> taken;
        std::vector<std::vector<std::string>> units;
        for (const auto &file_path : targets) {
            if (auto it = taken.find(file_path); it != taken.end() && it->second > 0) {
                --it->second;
                continue;
            }
            std::vector<std::string> group = {file_path};
            std::vector<std::string> sharing = ingest::files_sharing_stored_path(file_path);
            for (const auto &other : sharing)
                if (listed.count(other)) group.push_back(other);
            std::erase_if(sharing, [&](const std::string &other) { return listed.count(other) > 0; });
            if (!sharing.empty()) {
                // Rows stored under a name another file of the folder shares may
                // be that file's: they go only when that file goes in the same request.
                const std::string reason = ingest::shared_stored_path_message(file_path, sharing);
                log.info("Error processing file " + file_path + ": " + reason);
                failed_.push_back(Value::object({{"path", file_path}, {"reason", reason}}));
                continue;
            }
            for (size_t i = 1; i < group.size(); ++i) ++taken[group[i]];
            units.push_back(std::move(group));
        }
        remove_units(units);
        remove_emptied_folders();
        return result();
    }

    // Settles the set-asides of removals that did not finish in `folder`
    // (opened within the library): those put back are documents again; those
    // whose rows had gone are finished here, graph data and images with them.
    // Only those `reported` names (all: nullopt) join the answer; the others
    // go to the log alone.
    std::vector<store::SettledRemoval> settle(const std::string &folder, const std::optional<std::string> &reported) {
        std::vector<store::SettledRemoval> settled;
        try {
            ft::OpenFolder opened = open_in_library(folder, scope_);
            const store::LibraryRoot root{scope_.abs_root, scope_.real_root};
            settled = store::settle_opened_folder(
                opened, folder, root,
                store::RowsLeft{
                    [&](const std::vector<std::string> &sources, const std::optional<std::string> &owner,
                        const store::Library &library) { return ports_.sources_with_rows(sources, owner, library); },
                    [&](const std::string &txid) { return ports_.transaction_status(txid); }});
        } catch (const std::exception &) {
            return {};
        }
        for (const auto &s : settled) {
            if (s.put_back) continue;
            const std::string file_path = paths::join(folder, s.name);
            if (!reported || *reported == file_path) {
                deleted_.push_back(Value::object({{"path", file_path}, {"chunks_deleted", 0}}));
                finished_asked_ = true;
            }
            after_removal(file_path);
        }
        return settled;
    }

    // Part of the request's confinement and expansion for one entry; a record
    // that ends the request, or nullopt to go on.
    std::optional<Value> accept_and_expand(const RemovalPath &item, std::vector<std::string> &targets) {
        auto &log = logger();
        if (!item.text) throw common::TypeError("path must be str, not " + item.kind);
        const std::string &path = *item.text;
        if (path.empty()) {
            // "" would name the whole folder the request is confined to.
            log.info("Skipping empty path");
            return std::nullopt;
        }
        std::string abs_path;
        if (paths::isabs(path)) {
            abs_path = paths::abspath(path);
            if (!ft::within(abs_path, scope_.abs_root)) {
                log.info("Skipping path outside RAG documents directory: " + abs_path);
                return std::nullopt;
            }
            if (scope_.user_id && !ft::within(abs_path, scope_.abs_target)) {
                log.info("Skipping path outside user directory: " + abs_path);
                return std::nullopt;
            }
        } else {
            const std::string norm_path = paths::normpath(path);
            if (norm_path.starts_with("..") || norm_path.find("/.") != std::string::npos) {
                log.info("Skipping path with parent directory reference: " + path);
                return std::nullopt;
            }
            abs_path = paths::abspath(paths::join(scope_.target_path, path));
            if (!ft::within(abs_path, scope_.abs_target)) {
                log.info("Skipping path that resolves outside target directory: " + abs_path);
                return std::nullopt;
            }
        }
        // A name with NUL names nothing on disk (the system would read it cut short).
        if (abs_path.find('\0') != std::string::npos) {
            log.info("Path does not exist: " + abs_path);
            return error_record("Path does not exist: " + abs_path);
        }
        if (!paths::exists(abs_path)) {
            // It may be set aside by a removal that was interrupted.
            const std::string parent = paths::dirname(abs_path);
            bool finished = false;
            if (ft::within(parent, scope_.abs_target) && paths::isdir(parent))
                for (const auto &s : settle(parent, abs_path))
                    finished = finished || (!s.put_back && paths::join(parent, s.name) == abs_path);
            if (finished) return std::nullopt;
            if (!paths::exists(abs_path)) {
                log.info("Path does not exist: " + abs_path);
                return error_record("Path does not exist: " + abs_path);
            }
        }
        // Resolved, the path must still lie inside: a link in the library is no way out.
        if (!ft::within(ft::realpath(abs_path), scope_.real_target)) {
            log.info("Skipping path that resolves outside target directory: " + abs_path);
            return std::nullopt;
        }
        // Every leftover of the file's folder is settled, whichever of its
        // names is asked for (those finished go to the log alone).
        if (!paths::isdir(abs_path) && settled_folders_.insert(paths::dirname(abs_path)).second)
            settle(paths::dirname(abs_path), std::string());
        if (paths::isdir(abs_path)) {
            log.info("Processing directory: " + abs_path);
            ft::walk(abs_path, [&](ft::WalkedFolder &f) {
                for (const auto &file : f.files)
                    if (is_supported_name(file.name)) targets.push_back(paths::abspath(paths::join(f.path, file.name)));
                if (std::any_of(f.files.begin(), f.files.end(),
                                [](const ft::WalkEntry &e) { return store::is_set_aside_leftover_name(e.name); }))
                    for (const auto &s : settle(paths::abspath(f.path), std::nullopt))
                        if (s.put_back && is_supported_name(s.name))
                            targets.push_back(paths::abspath(paths::join(f.path, s.name)));
            });
        } else if (paths::isfile(abs_path) && is_supported_name(abs_path)) {
            targets.push_back(abs_path);
        }
        return std::nullopt;
    }

    // Best effort: the owner's graph data of the document, under every name
    // the graph may know it by. Nothing of it reaches the result.
    void clean_graph(const std::string &file_path) {
        auto &log = logger();
        try {
            const std::string prefix = scope_.rag_docs_path + "/";
            std::vector<std::string> sources = {
                file_path, paths::basename(file_path),
                file_path.starts_with(prefix) ? file_path.substr(prefix.size()) : file_path};
            std::erase_if(sources, [](const std::string &s) { return s.empty(); });
            for (auto &s : sources) s = ingest::stored_path_text(s);
            if (sources.empty()) return;
            const std::string owner = scope_.user_id ? *scope_.user_id : owner_below_root(file_path, scope_.abs_root);
            Value answer = ports_.delete_graph_data(sources, owner);
            if (!answer.is_object()) throw common::TypeError("the graph deletion's answer is not a record");
            const bool success = answer.contains("status") && answer["status"] == "success";
            if (success) {
                const Value total = answer.value("total_deleted_items", Value(0));
                if (!total.is_number()) throw common::TypeError("the deleted items' total is not a number");
                if (!(total.get<double>() > 0)) return;
                log.info("Total GraphRAG data deleted for file " + file_path + ": " + common::py_str(total) + " items");
                const Value counts = answer.value("deleted_counts", Value::object());
                for (const auto &[key, label] :
                     {std::pair{"entities", "  - Entities: "}, std::pair{"relationships", "  - Relationships: "},
                      std::pair{"communities", "  - Communities: "}}) {
                    const Value count = counts.is_object() ? counts.value(key, Value(0)) : Value(0);
                    if (!count.is_number())
                        throw common::TypeError(std::string("the ") + key + " count is not a number");
                    if (count.get<double>() > 0) log.info(label + common::py_str(count));
                }
            } else {
                const Value failed = answer.value("failed_sources", Value::array());
                if (!failed.empty())
                    log.info("Failed to delete GraphRAG data for some sources: " + common::py_str(failed));
                else
                    log.info("GraphRAG data deletion returned no results for file: " + file_path);
            }
        } catch (const std::exception &e) {
            log.info("Failed to delete GraphRAG data for file " + file_path + ": " + e.what());
        }
    }

    void fail(const std::string &file_path, const std::string &reason, const char *line) {
        logger().info(line + file_path + ": " + reason);
        failed_.push_back(Value::object({{"path", file_path}, {"reason", reason}}));
    }

    // The request's files by folder, each folder's removed together: one
    // record, one deletion of their rows. A unit's files share their stored
    // name, hence their rows: they go together or none does; a unit over
    // several folders is removed on its own.
    void remove_units(const std::vector<std::vector<std::string>> &units) {
        std::vector<std::vector<std::vector<std::string>>> batches;
        std::vector<std::set<std::string>> members;
        std::map<std::string, size_t> of_folder;
        for (const auto &unit : units) {
            const std::string folder = paths::dirname(unit.front());
            const bool one_folder = std::all_of(unit.begin(), unit.end(),
                                                [&](const std::string &f) { return paths::dirname(f) == folder; });
            auto it = one_folder ? of_folder.find(folder) : of_folder.end();
            // A path named again is removed after the batch that holds it.
            if (it != of_folder.end() && std::any_of(unit.begin(), unit.end(), [&](const std::string &f) {
                    return members[it->second].count(f) > 0;
                }))
                it = of_folder.end();
            if (it == of_folder.end()) {
                batches.emplace_back();
                members.emplace_back();
                if (one_folder) of_folder[folder] = batches.size() - 1;
            }
            const size_t at = it == of_folder.end() ? batches.size() - 1 : it->second;
            batches[at].push_back(unit);
            members[at].insert(unit.begin(), unit.end());
        }
        // A group's transaction holds four of the server's shared lock slots
        // for each document until it commits: a folder goes in groups of a
        // bounded size, each with its own record and transaction, all or
        // nothing within a group.
        for (const auto &batch : batches) {
            std::vector<std::vector<std::string>> group;
            size_t files = 0;
            for (const auto &unit : batch) {
                if (!group.empty() && files + unit.size() > GROUP_DOCUMENTS) {
                    remove_batch(group);
                    group.clear();
                    files = 0;
                }
                group.push_back(unit);
                files += unit.size();
            }
            if (!group.empty()) remove_batch(group);
        }
    }

    // A group's documents on their way out, each unit (the files sharing one
    // stored name) with its own source, what it has stored and where it is.
    struct Batch {
        enum State { PENDING, FAILED, GOING };
        struct Place {
            size_t aside, entry;
        };
        std::vector<std::vector<std::string>> units;
        std::vector<bool> vanished;                     // gone since the targets were gathered
        std::vector<store::SpelledDocument> documents;  // of each unit's first file
        std::vector<State> state;
        std::vector<std::vector<store::StoredRows>> rows;  // the rows that are the unit's file's
        std::vector<std::vector<Place>> places;
        std::vector<store::SetAside> aside;
        // What a stored source's part above the path below the root is, looked at once a group.
        store::LibrarySpellings spellings;
    };

    // A group's removal: its files set aside first (an ingestion that holds
    // a document's locks then finds its file gone at its commit), then one
    // transaction takes every unit's locks and judges what is stored as it is
    // then (what committed while the locks were waited for included), and
    // deletes the rows; the files go once their rows have.
    void remove_batch(const std::vector<std::vector<std::string>> &units) {
        Batch batch = gather(units);
        set_aside(batch);
        if (std::optional<std::map<std::string, int64_t>> gone = delete_rows(batch)) finish(batch, *gone);
    }

    // The group's transaction over its going units: how many rows of each
    // source went; nullopt when it failed, each unit then failed with it.
    std::optional<std::map<std::string, int64_t>> delete_rows(Batch &batch) {
        std::vector<std::string> sources;
        for (size_t u = 0; u < batch.units.size(); ++u)
            if (batch.state[u] == Batch::GOING) sources.push_back(batch.documents[u].source);
        if (sources.empty()) return std::nullopt;
        RowRemoval removal;
        removal.lock_keys = store::removal_lock_keys(scope_.user_id, sources);
        removal.documents = batch.documents;
        removal.owner = scope_.user_id;
        removal.store_shape = &store_shape_;
        removal.judge = [&](const std::vector<std::vector<store::StoredRows>> &found) {
            return judge_group(batch, found);
        };
        // The records name the transaction before its COMMIT, so a pass
        // while a commit whose answer was lost is in flight waits for it.
        removal.before_commit = [&](const std::string &txid) {
            for (auto &a : batch.aside) {
                try {
                    a.note_transaction(txid);
                } catch (const std::exception &e) {
                    logger().error(std::string("The removal's transaction could not be noted in its record: ") +
                                   e.what());
                }
            }
        };
        try {
            return ports_.remove_rows(removal);
        } catch (const store::DeletionOutcomeUnknown &e) {
            // Whether the rows went is for a later settling pass to find out.
            for (auto &a : batch.aside) a.leave();
            fail_open_units(batch, e.what(), false);
        } catch (const std::exception &e) {
            fail_open_units(batch, e.what(), true);
        }
        return std::nullopt;
    }

    Batch gather(const std::vector<std::vector<std::string>> &units) {
        Batch batch;
        batch.units = units;
        batch.spellings = store::LibrarySpellings(library_);
        for (const auto &unit : units) {
            batch.vanished.push_back(unit.size() == 1 && !paths::exists(unit.front()));
            batch.documents.push_back(store::spelled_document(ingest::stored_path_text(unit.front()), library_));
        }
        batch.state.assign(units.size(), Batch::PENDING);
        batch.rows.resize(units.size());
        batch.places.resize(units.size());
        return batch;
    }

    void fail_unit(Batch &batch, size_t u, const std::string &reason, const char *line) {
        batch.state[u] = Batch::FAILED;
        for (const auto &file_path : batch.units[u]) fail(file_path, reason, line);
    }

    // The units the transaction failed for: their files get their names back
    // (unless `put_back` is false: their fate is the store's to tell).
    // A group of several documents fails as one: each failure says so, and
    // why, rather than seeming to be about its own file (the error may name
    // another document's row).
    void fail_open_units(Batch &batch, const std::string &why, bool put_back) {
        size_t open = 0;
        for (size_t u = 0; u < batch.units.size(); ++u)
            if (batch.state[u] != Batch::FAILED) open += batch.units[u].size();
        const std::string reason = open > 1 ? "The removal of its group of " + std::to_string(open) +
                                                  " documents, done in one transaction, failed: " + why
                                            : why;
        for (size_t u = 0; u < batch.units.size(); ++u) {
            if (batch.state[u] == Batch::FAILED) continue;
            if (put_back && batch.state[u] == Batch::GOING)
                for (const auto &p : batch.places[u]) batch.aside[p.aside].put_back(p.entry);
            fail_unit(batch, u, reason, "Error processing file ");
        }
    }

    // Run inside the transaction, its locks held: each going unit's rows
    // judged; a unit refused gets its files back. The rows of those going.
    std::vector<std::string> judge_group(Batch &batch, const std::vector<std::vector<store::StoredRows>> &found) {
        static const std::vector<store::StoredRows> none;
        std::vector<std::string> chosen;
        for (size_t u = 0; u < batch.units.size(); ++u) {
            if (batch.state[u] != Batch::GOING) continue;
            const std::string error = judge_rows(batch, u, u < found.size() ? found[u] : none);
            if (error.empty()) {
                std::set<std::string> sources = {batch.documents[u].source};
                for (const auto &r : batch.rows[u]) sources.insert(r.source);
                chosen.insert(chosen.end(), sources.begin(), sources.end());
                continue;
            }
            for (const auto &p : batch.places[u]) batch.aside[p.aside].put_back(p.entry);
            fail_unit(batch, u, error, "Error processing file ");
        }
        return chosen;
    }

    // The unit's rows among those `found` under its file name and path below
    // the root: its own spelling's and those of another spelling of the
    // library. An error when a spelling cannot be told from the library, or
    // when an owner's removal would leave rows of the file under another owner.
    std::string judge_rows(Batch &batch, size_t u, const std::vector<store::StoredRows> &found) {
        const store::SpelledDocument &doc = batch.documents[u];
        std::vector<store::StoredRows> &mine = batch.rows[u];
        for (const auto &r : found) {
            if (r.source == doc.source) {
                mine.push_back(r);
                continue;
            }
            if (batch.vanished[u]) continue;
            const store::LibrarySpellings::Judged judged = batch.spellings.of(doc, r.source);
            if (judged.kind == store::LibrarySpellings::UNTOLD)
                return "Rows of the file may be stored under " + r.source + ", " + judged.error;
            if (judged.kind == store::LibrarySpellings::ROOT) mine.push_back(r);
        }
        // Gone since the targets were gathered: its own spelling's rows alone,
        // nothing on disk tells the rest.
        if (batch.vanished[u]) return {};
        if (scope_.user_id)
            for (const auto &r : mine)
                if (r.owner && *r.owner != *scope_.user_id)
                    return "Rows of the file are stored for another user (" + *r.owner +
                           "), which this removal would leave: the file is kept; a removal for all users takes them";
        return {};
    }

    // The files of the group set aside in their folders, one record a
    // folder, each naming its own source: a unit with a file that could not
    // be set aside keeps all of its files and its rows. A unit gone since
    // the targets were gathered has nothing to set aside.
    void set_aside(Batch &batch) {
        std::vector<std::string> folders;
        std::vector<std::vector<store::AsideEntry>> entries;
        for (size_t u = 0; u < batch.units.size(); ++u) {
            if (batch.vanished[u]) continue;
            for (const auto &file_path : batch.units[u]) {
                const std::string folder = paths::dirname(file_path);
                size_t at = std::find(folders.begin(), folders.end(), folder) - folders.begin();
                if (at == folders.size()) {
                    folders.push_back(folder);
                    entries.emplace_back();
                }
                batch.places[u].push_back({at, entries[at].size()});
                entries[at].push_back({paths::basename(file_path), batch.documents[u].source});
            }
        }
        try {
            for (size_t f = 0; f < folders.size(); ++f)
                batch.aside.push_back(
                    store::SetAside::take(open_in_library(folders[f], scope_), entries[f], scope_.user_id));
        } catch (const std::exception &e) {
            batch.aside.clear();
            for (size_t u = 0; u < batch.units.size(); ++u)
                if (!batch.vanished[u])
                    fail_unit(batch, u, std::string("Failed to delete file: ") + e.what(), "Error deleting file ");
        }
        for (size_t u = 0; u < batch.units.size(); ++u) {
            if (batch.state[u] != Batch::PENDING) continue;
            std::string error;
            for (const auto &p : batch.places[u])
                if (!batch.aside[p.aside].moved(p.entry) && error.empty()) error = batch.aside[p.aside].error(p.entry);
            if (error.empty()) {
                batch.state[u] = Batch::GOING;
                continue;
            }
            for (const auto &p : batch.places[u])
                if (batch.aside[p.aside].moved(p.entry)) batch.aside[p.aside].put_back(p.entry);
            fail_unit(batch, u, "Failed to delete file: " + error, "Error deleting file ");
        }
    }

    // After the commit: each unit's chunks counted, its files finished (or,
    // gone since the targets were gathered, reported not found).
    void finish(Batch &batch, const std::map<std::string, int64_t> &gone) {
        for (size_t u = 0; u < batch.units.size(); ++u) {
            if (batch.state[u] != Batch::GOING) continue;
            const std::vector<std::string> &unit = batch.units[u];
            std::map<std::string, int64_t> of_unit;
            std::set<std::string> sources = {batch.documents[u].source};
            for (const auto &r : batch.rows[u]) sources.insert(r.source);
            for (const auto &source : sources)
                if (auto it = gone.find(source); it != gone.end()) of_unit[source] = it->second;
            const size_t count = count_deleted(unit.front(), of_unit);
            if (batch.vanished[u]) {
                clean_graph(unit.front());
                failed_.push_back(Value::object({{"path", unit.front()}, {"reason", "File not found"}}));
                continue;
            }
            for (size_t i = 0; i < unit.size(); ++i) {
                const std::string &file_path = unit[i];
                const size_t chunks = i == 0 ? count : 0;
                const auto &p = batch.places[u][i];
                try {
                    batch.aside[p.aside].finish(p.entry);
                } catch (const std::exception &e) {
                    // Its rows are gone already: the answer says so beside the failure.
                    batch.aside[p.aside].put_back(p.entry);
                    logger().info("Error deleting file " + file_path + ": " + e.what());
                    failed_.push_back(Value::object({{"path", file_path},
                                                     {"reason", std::string("Failed to delete file: ") + e.what()},
                                                     {"chunks_deleted", chunks}}));
                    continue;
                }
                logger().info("Deleted file: " + file_path);
                deleted_.push_back(Value::object({{"path", file_path}, {"chunks_deleted", chunks}}));
                after_removal(file_path);
            }
        }
    }

    // The chunks of the file that went, counted and logged; their count.
    size_t count_deleted(const std::string &file_path, const std::map<std::string, int64_t> &gone) {
        int64_t count = 0;
        for (const auto &[source, n] : gone) count += n;
        if (count > 0) {
            total_chunks_ += count;
            logger().info("Deleted " + std::to_string(count) + " chunks from database for file: " + file_path);
        } else {
            logger().info("No chunks found in database for file: " + file_path);
        }
        return static_cast<size_t>(count);
    }

    // What goes after a document's file and rows: its graph data, its images
    // folder, and its folders as candidates of the empty-folder pass.
    void after_removal(const std::string &file_path) {
        const std::string folder_path = paths::dirname(file_path);
        clean_graph(file_path);
        try {
            remove_images(open_in_library(folder_path, scope_), folder_path, paths::basename(file_path));
        } catch (const std::exception &e) {
            logger().error(std::string("Failed to delete extracted images directory: ") + e.what());
        }
        // The file's folder and those above it up to the request's folder
        // become candidates of the empty-folder pass; the climb ends at the
        // file-system root.
        std::string dir_path = folder_path;
        while (dir_path.starts_with(scope_.target_path)) {
            processed_dirs_.insert(dir_path);
            std::string parent = paths::dirname(dir_path);
            if (parent == dir_path || parent.empty()) break;
            dir_path = parent;
        }
    }

    // The document's images folder `.extracts/<stem>`, when it is its alone.
    void remove_images(const ft::OpenFolder &folder, const std::string &folder_path, const std::string &name) {
        auto &log = logger();
        const std::string doc_name = paths::splitext(name).first;
        const std::string extract_dir = paths::join({folder_path, ".extracts", doc_name});
        try {
            if (!paths::exists(extract_dir) ||
                !images_are_the_documents_alone(folder, folder_path, name, doc_name, scope_))
                return;
            // `.extracts` or the images folder being a link fails here:
            // nothing outside the library is removed through it.
            folder.child(".extracts").remove_tree(doc_name);
            log.info("Deleted extracted images directory: " + extract_dir);
        } catch (const std::exception &e) {
            log.error(std::string("Failed to delete extracted images directory: ") + e.what());
        }
    }

    void remove_emptied_folders() {
        std::vector<std::string> folders(processed_dirs_.begin(), processed_dirs_.end());
        std::stable_sort(folders.begin(), folders.end(),
                         [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
        for (const auto &dir_path : folders) {
            try {
                // The root is never removed, however its setting is spelled.
                const std::string abs = paths::abspath(dir_path);
                if (dir_path == scope_.rag_docs_path || abs == scope_.abs_root) continue;
                if (!ft::strictly_below(abs, scope_.abs_root)) continue;
                ft::OpenFolder parent = open_in_library(paths::dirname(abs), scope_);
                const std::string name = paths::basename(abs);
                auto st = parent.entry(name);
                if (!st || !S_ISDIR(st->st_mode)) continue;
                if (!parent.child(name).is_empty()) continue;
                parent.remove_empty_folder(name);
                deleted_dirs_.push_back(dir_path);
                logger().info("Removed empty directory: " + dir_path);
            } catch (const std::exception &e) {
                logger().info("Error removing directory " + dir_path + ": " + e.what());
            }
        }
    }

    Value result() const {
        Value failed = Value::object({{"files", failed_.size()}, {"details", failed_}});
        if (deleted_.empty() && deleted_dirs_.empty()) {
            Value r = error_record("Failed to delete any files or directories");
            r["failed"] = failed;
            return r;
        }
        Value r = Value::object();
        r["status"] = "success";
        r["message"] =
            "Deleted " + std::to_string(deleted_.size()) + " files and " + std::to_string(total_chunks_) + " chunks";
        r["target_path"] = scope_.target_path;
        r["deleted"] = Value::object({{"files", deleted_.size()},
                                      {"chunks", total_chunks_},
                                      {"file_paths", deleted_},
                                      {"directories", deleted_dirs_}});
        r["failed"] = failed;
        return r;
    }

    const RemovalRequest &request_;
    RemovalPorts &ports_;
    Scope scope_;
    store::Library library_;                        // the root by device and inode, for the documents' other spellings
    std::optional<store::StoreShape> store_shape_;  // asked by the first group's transaction
    int64_t total_chunks_ = 0;
    Value deleted_ = Value::array();
    Value failed_ = Value::array();
    std::set<std::string> processed_dirs_;
    std::vector<std::string> deleted_dirs_;
    bool finished_asked_ = false;            // a path asked for was an interrupted removal finished while gathering
    std::set<std::string> settled_folders_;  // the folders of files asked for, settled once a request
};

}  // namespace

std::set<std::string> RemovalPorts::sources_with_rows(const std::vector<std::string> &sources,
                                                      const std::optional<std::string> &owner,
                                                      const store::Library & /*library*/) {
    std::set<std::string> left;
    for (const auto &source : sources) {
        const Value ids = chunk_ids(source_filter(source, owner));
        if (!ids.is_array()) throw common::TypeError("the store's answer holds no ids list");
        if (!ids.empty()) left.insert(source);
    }
    return left;
}

std::optional<std::string> RemovalPorts::transaction_status(const std::string & /*txid*/) { return std::nullopt; }

std::map<std::string, int64_t> RemovalPorts::remove_rows(const RowRemoval &removal) {
    std::vector<std::vector<store::StoredRows>> found;
    for (const auto &d : removal.documents) found.push_back({{d.source, std::nullopt}});
    std::set<std::string> sources;
    for (const auto &source : removal.judge(found)) sources.insert(source);
    std::map<std::string, int64_t> gone;
    for (const auto &source : sources) {
        const Value filter = source_filter(source, removal.owner);
        const Value ids = chunk_ids(filter);
        if (!ids.is_array()) throw common::TypeError("the store's answer holds no ids list");
        const auto count = static_cast<int64_t>(ids.size());
        if (count > 0) {
            const std::optional<int64_t> deleted = delete_chunks(ids);
            // Fewer than found: gone meanwhile, or still there.
            if (deleted && *deleted < count) {
                const Value left = chunk_ids(filter);
                if (!left.is_array() || !left.empty())
                    throw common::RuntimeError("the store kept chunks of the file after their deletion");
            }
        }
        gone[source] = count;
    }
    return gone;
}

RemovalOutcome remove_documents(const RemovalRequest &request, RemovalPorts &ports) {
    return Removal(request, ports).run();
}

}  // namespace docmill::library
