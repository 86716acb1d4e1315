// The job's document: built from the sections, saved under a name from the
// product name, and recorded as one more output of the project.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/pipeline/business_plan.hpp"

namespace plancraft::pipeline {

namespace {

int64_t size_of(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<int64_t>(st.st_size);
}

// A name stamped with the clock is one second wide: two jobs of one folder
// (names that clean alike) can finish in the same second. The name is taken
// exclusively, with a counter before the extension when it is taken, so one
// document never replaces the other. An empty reservation is removed when the
// save fails.
std::string reserve_stamped_name(const std::string &folder, const std::string &file_name) {
    const auto [stem, ext] = common::paths::splitext(file_name);
    for (int n = 1;; ++n) {
        const std::string candidate = n == 1 ? file_name : stem + "_" + std::to_string(n) + ext;
        int fd = ::open(common::paths::join(folder, candidate).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
            return candidate;
        }
        // A folder that cannot be written is the save's own failure to report.
        if (errno != EEXIST || n == 1000) return file_name;
    }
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
// are kept.
RecordedIn record_output(JobHost &host, JobState &state, const std::string &document, const common::Value &info) {
    if (!state.metadata.contains("outputs")) state.metadata["outputs"] = common::Value::array();
    common::Value &outputs = state.metadata["outputs"];
    if (!outputs.is_array()) throw common::TypeError("outputs must be a list");
    outputs.push_back(info);

    RecordedIn recorded;
    log_and_go_on(host, {"메타데이터 저장 실패: "}, [&] {
        state.metadata = save_with_output(state.metadata_file, state.metadata, info);
        recorded.project = true;
        host.log(LogLevel::debug, "메타데이터 업데이트 완료 (outputs 추가)");
        const std::string copy = copy_beside(document);
        if (!is_project_file(state, copy)) {
            save_with_output(copy, state.metadata, info);
            recorded.copy = true;
        }
        host.log(LogLevel::info, "📋 메타데이터를 출력 폴더에도 저장: " + copy);
    });
    return recorded;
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
    if (stamped_now) file_name = reserve_stamped_name(args.output_dir, file_name);
    const std::string path = common::paths::join(args.output_dir, file_name);
    try {
        state.save_result = host.save(path);
    } catch (...) {
        if (stamped_now && size_of(path) == 0) ::unlink(path.c_str());
        throw;
    }
    // A document missing subsections is saved, but never announced as a whole one.
    if (state.failed_subsections.empty())
        host.print("✅ 문서 저장 완료: " + file_name);
    else
        host.print("⚠️ 불완전한 문서 저장 (" + file_name + ", 하위섹션 " +
                   std::to_string(state.failed_subsections.size()) + "개 누락)");
    state.output_path = path;

    const std::string format = host.text_of(host.output_format());
    int64_t total_subsections = 0;
    auto sections = host.items(state.sections);
    for (const auto &[name, subsections] : sections)
        total_subsections += static_cast<int64_t>(host.length(subsections));
    OutputEntry entry;
    entry.base["file_path"] = path;
    entry.base["format"] = format;
    entry.base["created_at"] = common::clock::local_isoformat();
    entry.base["file_size"] = size_of(path);
    entry.base["sections_count"] = static_cast<int64_t>(sections.size());
    entry.base["total_subsections"] = total_subsections;
    // An incomplete document's entry names what it lacks, as the job's record
    // does; a whole one's entry stays as it always was.
    if (!state.failed_subsections.empty()) entry.failed = failed_subsection_values(state.failed_subsections);

    // The document has its final name now and stays whatever comes next (a
    // stop during the previews included), so it is recorded before anything
    // else can stop the job; page images made after join its entry.
    const common::Value info = entry.value();
    const RecordedIn recorded = record_output(host, state, path, info);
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
