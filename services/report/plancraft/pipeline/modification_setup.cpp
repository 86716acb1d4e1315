// Modification-mode set-up: whether the job modifies an existing document,
// and which of its sections it writes anew.
#include <climits>
#include <cstdlib>
#include <memory>

#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/pipeline/job_stages.hpp"

namespace plancraft::pipeline {

namespace {

// Decides whether a job rewrites only some sections of an existing document, and leaves the mode,
// the parsed sections and the section list in JobState. A document path is tried first and must
// pass require_usable_document, which resolves links and compares folders; text content is the
// second choice. Without a document or requested sections the mode falls back to "full", while a
// refused path ends the job.
std::optional<std::string> resolved(const std::string &path) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

bool below(const std::string &path, const std::string &folder) {
    // "/" already ends in the separator, so the test below would look one character too far: in
    // "/etc" it would find 'e'.
    if (folder == "/") return true;
    // A plain text comparison, so both paths must be resolved first. The separator test keeps
    // "/docs/ab" from counting as below "/docs/a"; the folder itself is not below itself.
    return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

[[noreturn]] void refuse_document(const std::string &path, const std::string &why) {
    throw common::ValueError("기존 문서를 사용할 수 없습니다: " +
                             common::text::replace_all(path, std::string_view("\0", 1), "\\x00") + " (" + why + ")");
}

// The host may pass on a path its user typed: only a file inside the managed
// documents root (inside the user's own folder there when the job has a user)
// is read, links followed, so no other file the process can read enters a
// report. A path refused here ends the job: going on would rewrite every
// section while the caller asked for a few.
void require_usable_document(JobHost &host, const std::string &path) {
    auto refuse = [&](const std::string &why) { refuse_document(path, why); };
    // Must come before resolved(): realpath reads a C string and would check only the part before
    // the NUL, not the path handed to the parser.
    if (path.find('\0') != std::string::npos) refuse("경로에 NUL 문자가 있습니다");
    std::optional<std::string> file = resolved(path);
    if (!file) refuse("경로를 확인할 수 없습니다");
    const std::string documents = host.documents_root();
    std::optional<std::string> root = resolved(documents);
    if (!root) refuse("문서 폴더가 없습니다: " + documents);
    HostRef user = host.user_id();
    if (host.truthy(user)) {
        std::string user_text = host.text_of(user);
        // The ID is joined to the root as a folder name; one with separators could point the
        // permitted folder somewhere else.
        if (!common::paths::is_single_component(user_text)) refuse("사용자 ID가 폴더 이름이 아닙니다: " + user_text);
        std::string user_folder = common::paths::join(*root, user_text);
        // The file's path has its links followed, so the folder needs the same form or a linked
        // user folder would never match.
        root = resolved(user_folder);
        if (!root) refuse("사용자 문서 폴더가 없습니다: " + user_folder);
    }
    if (!below(*file, *root)) refuse("문서 폴더 " + *root + " 밖에 있습니다");
}

std::string quoted_list(const std::vector<std::string> &names) {
    common::Value list = common::Value::array();
    for (const auto &n : names) list.push_back(n);
    return common::py_repr(list);
}

}  // namespace

void set_up_modification(JobHost &host, const JobArgs &args, JobState &state) {
    state.modification_mode = args.modification_mode;
    // Set before the mode is tested, so later stages find a map in a full job too.
    state.existing_sections = host.new_map();
    state.sections_to_modify = args.sections_to_modify;
    if (state.modification_mode != "partial") return;
    host.log(LogLevel::info, "📝 부분 수정 모드가 활성화되었습니다.");

    const std::string path = args.existing_document_path.value_or("");
    bool read = false;
    // A path with a NUL goes on to the check to be refused there; a path that merely does not
    // exist is passed over and the text content is tried.
    if (!path.empty() && (path.find('\0') != std::string::npos || common::paths::exists(path))) {
        require_usable_document(host, path);
        state.existing_sections = host.parse_document(path);
        host.log(LogLevel::info,
                 "📄 기존 문서 파싱 완료: " + std::to_string(host.length(state.existing_sections)) + "개 섹션");
        read = true;
    }
    if (!read && args.existing_document_content && !args.existing_document_content->empty()) {
        state.existing_sections = host.parse_text_content(*args.existing_document_content);
        host.log(LogLevel::info,
                 "📄 기존 문서 내용 파싱 완료: " + std::to_string(host.length(state.existing_sections)) + "개 섹션");
        read = true;
    }
    if (!read) {
        host.log(LogLevel::warning,
                 "⚠️ 부분 수정 모드이지만 기존 문서가 제공되지 않았습니다. 전체 "
                 "재생성으로 "
                 "진행합니다.");
        // No return here: the requested names are still checked, against an empty section map, so
        // each is warned about and dropped.
        state.modification_mode = "full";
    }

    if (!host.truthy(state.sections_to_modify)) {
        host.log(LogLevel::warning,
                 "⚠️ 수정할 섹션이 지정되지 않았습니다. 전체 재생성으로 진행합니다.");
        state.modification_mode = "full";
        return;
    }
    std::vector<std::string> available;
    for (const auto &[key, value] : host.items(state.existing_sections)) available.push_back(host.text_of(key));
    std::vector<HostRef> valid;
    std::vector<std::string> valid_names;
    for (const HostRef &requested : host.elements(state.sections_to_modify)) {
        // An unknown name is only warned about, but a value that is not text ends the job.
        if (!host.is_text(requested)) throw common::TypeError("수정할 섹션 이름은 문자열이어야 합니다");
        std::string name = host.text_of(requested);
        bool found = false;
        // Exact and case-sensitive; looser matches only feed the warning below.
        for (const auto &a : available) found = found || a == name;
        if (found) {
            valid.push_back(requested);
            valid_names.push_back(name);
            continue;
        }
        std::string lowered = common::text::lower(name);
        std::vector<std::string> similar;
        for (const auto &a : available) {
            std::string la = common::text::lower(a);
            // Either name may contain the other, ignoring case: "market" brings up "Market
            // Analysis". The suggestion is logged, not selected.
            if (la.find(lowered) != std::string::npos || lowered.find(la) != std::string::npos) similar.push_back(a);
        }
        if (!similar.empty())
            host.log(LogLevel::warning,
                     "⚠️ 섹션 '" + name + "'을 찾을 수 없습니다. 유사한 섹션: " + quoted_list(similar));
        else
            host.log(LogLevel::warning, "⚠️ 섹션 '" + name + "'을 찾을 수 없습니다.");
    }
    // Keeps just the exact matches, as the caller's own values in the requested order; it can be
    // empty while the mode is still "partial".
    state.sections_to_modify = host.new_list(valid);
    host.log(LogLevel::info, "🔧 수정 대상 섹션: " + quoted_list(valid_names));
}

}  // namespace plancraft::pipeline
