// The first steps of the standard route: the processing profile, the "queue"
// status, the document owner, the store pair and the file check.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/processor/embedding.hpp"
#include "plugins/rag/docmill/processor/ingest/run.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/store/source_rows.hpp"

namespace docmill::ingest {

namespace {

using common::get_or;

bool equals_text(const Value &v, const char *s) { return v.is_string() && v.get_ref<const std::string &>() == s; }

// The owner `abs_path` names below the folder `root` describes, whichever
// spelling of that folder the path takes (its own, a link to it or through
// it, a second mount of it): the first folder below the path's first leading
// folder that is the root; "all" for a file at the root or outside it.
std::string owner_below(const std::string &abs_path, const struct stat &root) {
    const std::optional<std::string> rel = store::path_below_folder(abs_path, root);
    if (!rel) return "all";
    const auto slash = rel->find('/', 1);
    return slash == std::string::npos ? "all" : rel->substr(1, slash - 1);
}

}  // namespace

bool switch_word_true(const Value &v) { return enhanced_embedding_switch(&v); }

Profile processing_profile(const Value &rag_mode, const Value &strategy, bool explicit_strategy,
                           bool generate_image_embeddings, bool skip_image_processing) {
    Profile p{strategy, false};
    const Value page = "page";
    if (equals_text(rag_mode, "fast")) {
        p.chunking_strategy = explicit_strategy ? strategy : Value("default");
        p.enable_images = generate_image_embeddings && !skip_image_processing;
    } else if (equals_text(rag_mode, "normal")) {
        p.chunking_strategy = explicit_strategy ? strategy : page;
        p.enable_images = generate_image_embeddings && !skip_image_processing;
    } else if (equals_text(rag_mode, "rich")) {
        p.chunking_strategy = explicit_strategy ? strategy : page;
        p.enable_images = !skip_image_processing;
    } else if (equals_text(rag_mode, "ocr")) {
        p.chunking_strategy = explicit_strategy ? strategy : page;
        p.enable_images = false;
    } else if (equals_text(rag_mode, "intelligence")) {
        p.chunking_strategy = explicit_strategy ? strategy : page;
        p.enable_images = true;
    }
    return p;
}

void settle_profile(Run &run) {
    const Value &s = run.settings;
    Value strategy = get_or(s, "chunking_strategy", "default");
    run.rag_mode = get_or(s, "rag_mode", "fast");
    const bool explicit_strategy = !equals_text(strategy, "default");
    run.status("queue", "준비");

    auto it = s.find("process_text_only");
    run.text_only_value = it != s.end() ? *it : run.args.processor_text_only;
    run.text_only = switch_word_true(run.text_only_value);
    Value image_switch = get_or(s, "generate_image_embeddings", run.text_only ? "no" : "yes");
    if (!image_switch.is_string())
        throw common::TypeError("generate_image_embeddings must be text, not " + common::py_repr(image_switch));
    const std::string lowered = common::text::lower(image_switch.get<std::string>());
    run.generate_image_embeddings = lowered == "yes" || lowered == "true" || lowered == "1";

    Profile p = processing_profile(run.rag_mode, strategy, explicit_strategy, run.generate_image_embeddings,
                                   run.args.skip_image_processing);
    run.chunking_strategy = std::move(p.chunking_strategy);
    run.enable_images = p.enable_images;
}

std::optional<std::string> owner_from_argument(const Value &user_id) {
    if (user_id.is_null()) return std::nullopt;
    if (!user_id.is_string()) throw common::TypeError("user_id must be text, not " + common::py_repr(user_id));
    const auto &raw = user_id.get_ref<const std::string &>();
    const std::string stripped(common::text::strip(raw));
    if (raw.empty() || stripped.empty() || common::text::lower(raw) == "all") return std::nullopt;
    return stripped;
}

std::string owner_from_path(const std::string &abs_file, const std::string &abs_root, bool *inside) {
    // By whole path components: a sibling folder whose name merely begins
    // with the root's name (docs2 beside docs) is outside.
    const std::string prefix = abs_root == "/" ? "/" : abs_root + "/";
    const bool below = common::text::starts_with(abs_file, prefix) && abs_file.size() > prefix.size();
    if (inside) *inside = below;
    if (!below) return "all";
    const std::string rel = abs_file.substr(prefix.size());
    const auto slash = rel.find('/');
    return slash == std::string::npos ? "all" : rel.substr(0, slash);
}

std::string resolved_path(const std::string &path) {
    char *real = ::realpath(path.c_str(), nullptr);
    if (!real) return common::paths::abspath(path);
    std::string out(real);
    std::free(real);
    return out;
}

bool link_leaves_owner(const std::string &file_path, const std::string &root) {
    bool named_inside = false, target_inside = false;
    const std::string abs_file = common::paths::abspath(file_path), target = resolved_path(file_path);
    const std::string named_owner = owner_from_path(abs_file, common::paths::abspath(root), &named_inside);
    const std::string target_owner = owner_from_path(target, resolved_path(root), &target_inside);
    // The common case, read from the texts: the path spelled below the root
    // as the setting spells it, its target below the resolved root.
    if (named_inside && target_inside) return named_owner != target_owner;
    // Otherwise the path may spell the root another way (the resolved path
    // of a setting behind a link, or the other way round): the owner folder
    // either side names is found by the folder that is the root, so a plain
    // file names the same owner twice, and a link is judged by its target.
    struct stat root_st {};
    if (::stat(root.c_str(), &root_st) != 0) return named_owner != target_owner;
    return owner_below(abs_file, root_st) != owner_below(target, root_st);
}

std::optional<std::string> documents_root(const Run &run) {
    auto it = run.settings.find("rag_docs_path");
    if (it != run.settings.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

std::optional<Value> link_refusal(const Run &run, const std::string &owner) {
    const std::optional<std::string> root = documents_root(run);
    // A link in one owner's folder to a file of another owner, or to one
    // outside the documents root (or a link from outside into a folder):
    // storing it would hand the target to the wrong owner, whoever names it.
    if (!root || !link_leaves_owner(run.file_path, *root)) return std::nullopt;
    logger().info("Skipping link whose target lies outside the owner's folder: " + run.file_path + " -> " +
                  resolved_path(run.file_path));
    Value r = Value::object();
    r["status"] = "error";
    r["message"] = "Link target lies outside the owner's folder";
    r["file_path"] = run.file_path;
    r["user_id"] = owner;
    return r;
}

void settle_owner(Run &run) {
    const std::optional<std::string> root = documents_root(run);
    // The owner of a file is the folder its real path lies in: a link's own
    // place does not make its target anyone's.
    if (root) run.path_owner = owner_from_path(resolved_path(run.file_path), resolved_path(*root));

    if (auto given = owner_from_argument(run.args.user_id)) {
        run.owner = *given;
        logger().info("Using provided user ID: " + run.owner);
        if (auto refused = link_refusal(run, run.owner)) throw EarlyResult{std::move(*refused)};
        return;
    }
    auto it = run.settings.find("rag_docs_path");
    if (it == run.settings.end()) throw common::KeyError("'rag_docs_path'");
    if (!it->is_string()) throw common::TypeError("rag_docs_path must be text, not " + common::py_repr(*it));
    bool inside = false;
    run.owner = owner_from_path(common::paths::abspath(run.file_path), common::paths::abspath(*root), &inside);
    if (auto refused = link_refusal(run, run.owner)) throw EarlyResult{std::move(*refused)};
    if (inside)
        logger().info("Extracted user_id from path: " + run.owner);
    else
        logger().info("File not in RAG path, using default user ID: all");
}

void bind_store(Run &run) {
    try {
        run.store = run.deps.store ? run.deps.store->bind() : nullptr;
        if (!run.store) throw common::RuntimeError("PostgreSQL 컬렉션을 가져올 수 없습니다.");
        logger().debug("PostgreSQL 컬렉션이 성공적으로 초기화되었습니다.");
    } catch (const std::exception &e) {
        logger().error("컬렉션 초기화 실패: " + error_text(e));
        Value r = Value::object();
        r["status"] = "error";
        r["message"] = "초기화 실패: " + error_text(e);
        r["file_path"] = run.file_path;
        throw EarlyResult{std::move(r)};
    }
}

void check_file_exists(Run &run) {
    if (common::paths::exists(run.file_path)) return;
    Value info = Value::object();
    info["file_path"] = run.file_path;
    logger().log_error_document(run.file_path, "FILE_NOT_FOUND", "File does not exist", &info);
    Value r = Value::object();
    r["status"] = "error";
    r["message"] = "File does not exist";
    r["file_path"] = run.file_path;
    r["user_id"] = run.owner;
    throw EarlyResult{std::move(r)};
}

}  // namespace docmill::ingest
