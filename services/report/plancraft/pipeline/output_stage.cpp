// The job's document: built from the sections, saved under a name from the
// product name, and recorded as one more output of the project.
#include <sys/stat.h>

#include <cerrno>

#include "common/clock.hpp"
#include "common/datetime.hpp"
#include "common/errors.hpp"
#include "common/folder_claim.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/output/save.hpp"
#include "services/report/plancraft/pipeline/business_plan.hpp"

namespace plancraft::pipeline {

namespace {

int64_t size_of(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

// A name stamped with the clock is one second wide: two jobs of one folder
// (names that clean alike) can finish in the same second. The first name
// free now is asked for, with a counter before the extension when it is
// taken, and the save takes only a free one (the next, should another job
// take this one meanwhile), so one document never replaces the other.
std::string free_stamped_name(const std::string &folder, const std::string &file_name) {
    for (int n = 1; n < 1000; ++n) {
        const std::string candidate = output::numbered_name(file_name, n);
        struct stat st {};
        if (::lstat(common::paths::join(folder, candidate).c_str(), &st) != 0 && errno == ENOENT) return candidate;
    }
    return file_name;
}

// A document's entry in the outputs: its facts, then the page images when
// some were made, then the subsections it lacks when it lacks some.
struct OutputEntry {
    common::Value base = common::Value::object();
    std::optional<common::Value> previews, failed;

    common::Value value() const {
        common::Value v = base;
        if (previews) v["preview_images"] = *previews;
        if (failed) v["failed_subsections"] = *failed;
        return v;
    }
};

// Which of the two files holds the job's entry.
struct RecordedIn {
    bool project = false, copy = false;
};

std::string copy_beside(const std::string &document) {
    return common::paths::join(common::paths::dirname(document), "000_metadata.json");
}

bool is_project_file(const JobState &state, const std::string &file) {
    return common::paths::abspath(file) == common::paths::abspath(state.metadata_file);
}

// Both files through a temporary name: a failed write leaves the old record
// whole for the next job's load. Outputs that other jobs recorded in either
// file meanwhile (another project saving into the same output folder, say)
// are kept. Nothing here calls into the host: the lines are logged after.
struct RecordWrites {
    RecordedIn recorded;
    std::optional<std::string> failure;
};

RecordWrites write_records(JobState &state, const std::string &document, const common::Value &info) {
    if (!state.metadata.contains("outputs")) state.metadata["outputs"] = common::Value::array();
    common::Value &outputs = state.metadata["outputs"];
    if (!outputs.is_array()) throw common::TypeError("outputs must be a list");
    outputs.push_back(info);

    RecordWrites writes;
    try {
        state.metadata = save_with_output(state.metadata_file, state.metadata, info);
        writes.recorded.project = true;
        const std::string copy = copy_beside(document);
        if (!is_project_file(state, copy)) {
            save_with_output(copy, state.metadata, info);
            writes.recorded.copy = true;
        }
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &e) {
        writes.failure = e.what();
    }
    return writes;
}

void log_records(JobHost &host, const RecordWrites &writes, const std::string &document) {
    if (writes.recorded.project) host.log(LogLevel::debug, "메타데이터 업데이트 완료 (outputs 추가)");
    if (writes.failure)
        host.log(LogLevel::error, "메타데이터 저장 실패: " + *writes.failure);
    else
        host.log(LogLevel::info, "📋 메타데이터를 출력 폴더에도 저장: " + copy_beside(document));
}

// What a job's claim on the output folder notes for the next job: where its
// entry goes and what it holds, but for the facts of the file it places.
common::Value save_note(const JobArgs &args, const JobState &state, const OutputEntry &entry) {
    common::Value note = common::Value::object();
    note["output_dir"] = args.output_dir;
    note["metadata_file"] = state.metadata_file;
    note["entry"] = entry.value();
    return note;
}

// The entry of a document a job placed under its final name but ended
// before recording, as that job would have written it.
std::optional<common::Value> left_entry(const std::string &folder, const common::Value &note, const std::string &name) {
    const common::Value *dir = common::member(note, "output_dir");
    const common::Value *pieces = common::member(note, "entry");
    if (!dir || !dir->is_string() || !pieces || !pieces->is_object()) return std::nullopt;
    struct stat st {};
    if (::stat(common::paths::join(folder, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return std::nullopt;
    common::Value entry = common::Value::object();
    entry["file_path"] = common::paths::join(dir->get<std::string>(), name);
    for (const auto &[key, value] : pieces->items()) {
        if (key == "file_path") continue;
        entry[key] = value;
        if (key == "format") {
            entry["created_at"] = common::datetime::isoformat(common::datetime::from_timestamp_local(
                static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int>(st.st_mtim.tv_nsec / 1000)));
            entry["file_size"] = static_cast<int64_t>(st.st_size);
        }
    }
    return entry;
}

// Documents that earlier jobs into `folder` placed but ended before
// recording (killed between the two): recorded now in the folder's record
// and in their project's, each once. The claims those jobs left go.
void record_left_documents(JobHost &host, const std::string &folder) {
    if (!common::paths::isdir(folder.empty() ? "." : folder)) return;
    std::vector<std::pair<LogLevel, std::string>> lines;
    common::folder_claim::sweep(folder, [&](const common::folder_claim::Left &left) {
        if (!left.note.is_object()) return true;
        const common::Value *project = common::member(left.note, "metadata_file");
        for (const auto &placed : left.placed) {
            if (placed.role != "document") continue;
            std::optional<common::Value> entry = left_entry(folder, left.note, placed.name);
            if (!entry) continue;
            const std::string document = common::paths::join(folder, placed.name);
            try {
                record_missing_output(copy_beside(document), *entry, true);
                if (project && project->is_string()) record_missing_output(project->get<std::string>(), *entry, false);
                lines.emplace_back(LogLevel::info,
                                   "📋 기록되지 않았던 문서를 기록: " + (*entry)["file_path"].get<std::string>());
            } catch (const std::exception &e) {
                // Left for a later job: its record could not be written now.
                lines.emplace_back(LogLevel::error, std::string("메타데이터 저장 실패: ") + e.what());
                return false;
            }
        }
        return true;
    });
    for (const auto &[level, line] : lines) host.log(level, line);
}

// The entry `written` replaced by `updated` in the files that took it, as
// they are on disk then: what other jobs recorded meanwhile stays.
void update_output(JobHost &host, JobState &state, const std::string &document, const RecordedIn &recorded,
                   const common::Value &written, const common::Value &updated) {
    if (!recorded.project && !recorded.copy) return;
    common::Value &outputs = state.metadata["outputs"];
    if (outputs.is_array())
        for (auto it = outputs.rbegin(); it != outputs.rend(); ++it)
            if (*it == written) {
                *it = updated;
                break;
            }
    log_and_go_on(host, {"메타데이터 저장 실패: "}, [&] {
        if (recorded.project)
            state.metadata = save_with_updated_output(state.metadata_file, state.metadata, written, updated);
        if (recorded.copy) save_with_updated_output(copy_beside(document), state.metadata, written, updated);
    });
}

}  // namespace

std::string output_file_name(const std::string &stem, const std::optional<std::string> &timestamp,
                             const std::string &format) {
    std::string stamp =
        timestamp && !timestamp->empty() ? *timestamp : common::clock::system_local_strftime("%Y%m%d_%H%M%S");
    return stem + "_" + stamp + "." + format;
}

void save_document(JobHost &host, const JobArgs &args, Progress &progress, JobState &state) {
    host.print("\n📄 최종 문서 생성 중...");
    progress.stage("최종 문서 생성 중...", 90);
    host.create_document(state.sections, state.business_info, state.cache_paths);
    progress.stage("문서 저장 중...", 95);

    HostRef product = host.contains(state.business_info, "product_name") ? host.get(state.business_info, "product_name")
                                                                         : host.text("");
    std::string file_name;
    if (!host.is_none(product) && host.truthy(product)) {
        if (!host.is_text(product)) throw common::TypeError("product_name must be text");
        const std::string name = host.text_of(product);
        const std::string safe = host.sanitize_filename(host.text(common::text::cp_slice(name, 0, 30)));
        file_name = output_file_name(safe, args.timestamp, args.output_format);
        host.log(LogLevel::info, "파일명 결정: product_name='" + name + "' -> '" + file_name + "'");
    } else {
        file_name = output_file_name("사업계획서", args.timestamp, args.output_format);
    }
    const bool stamped_now = !args.timestamp || args.timestamp->empty();
    if (stamped_now) file_name = free_stamped_name(args.output_dir, file_name);
    std::string path = common::paths::join(args.output_dir, file_name);

    // What the entry takes from the host is asked before the save: between
    // the document taking its name and its entry written nothing calls into
    // the host, so no interrupt raised there leaves it unrecorded.
    const std::string format = host.text_of(host.output_format());
    int64_t total_subsections = 0;
    auto sections = host.items(state.sections);
    for (const auto &[name, subsections] : sections)
        total_subsections += static_cast<int64_t>(host.length(subsections));
    OutputEntry entry;
    entry.base["file_path"] = path;
    entry.base["format"] = format;
    entry.base["sections_count"] = static_cast<int64_t>(sections.size());
    entry.base["total_subsections"] = total_subsections;
    // An incomplete document's entry names what it lacks, as the job's record
    // does; a whole one's entry stays as it always was.
    if (!state.failed_subsections.empty()) entry.failed = failed_subsection_values(state.failed_subsections);

    const std::string folder = common::paths::dirname(path);
    record_left_documents(host, folder);
    output::SavingJob saving(folder, stamped_now, save_note(args, state, entry));
    state.save_result = host.save(path);
    if (saving.placed()) {
        file_name = common::paths::basename(*saving.placed());
        path = common::paths::join(args.output_dir, file_name);
    }
    state.output_path = path;

    // The document has its final name now and stays whatever comes next (a
    // stop during the previews included), so it is recorded before anything
    // else can stop the job; page images made after join its entry.
    common::Value base = common::Value::object();
    base["file_path"] = path;
    base["format"] = format;
    base["created_at"] = common::clock::local_isoformat();
    base["file_size"] = size_of(path);
    base["sections_count"] = entry.base["sections_count"];
    base["total_subsections"] = total_subsections;
    entry.base = std::move(base);
    const common::Value info = entry.value();
    const RecordWrites writes = write_records(state, path, info);
    saving.recorded();
    log_records(host, writes, path);
    const RecordedIn recorded = writes.recorded;

    // A document missing subsections is saved, but never announced as a whole one.
    if (state.failed_subsections.empty())
        host.print("✅ 문서 저장 완료: " + file_name);
    else
        host.print("⚠️ 불완전한 문서 저장 (" + file_name + ", 하위섹션 " +
                   std::to_string(state.failed_subsections.size()) + "개 누락)");
    progress.stage("보고서 생성 완료!", 100);

    if (format == "pptx" || format == "docx") {
        common::Value previews = host.generate_preview_images(path);
        if (previews.is_array() && !previews.empty()) {
            entry.previews = previews;
            host.log(LogLevel::info, "📷 미리보기 이미지 " + std::to_string(previews.size()) + "개 생성 완료");
            update_output(host, state, path, recorded, info, entry.value());
        }
    }
}

}  // namespace plancraft::pipeline
