// The job's first stage: identity, its own log, the first progress point and
// the user's writing rules.
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/pipeline/job_stages.hpp"
#include "services/report/plancraft/setup/job_identity.hpp"
#include "services/report/plancraft/visuals/render_folder.hpp"

namespace plancraft::pipeline {

bool names_a_path(const std::string &value) {
    return value.find_first_of(std::string("/\\\0", 3)) != std::string::npos;
}

void start_job(JobHost &host, const JobArgs &args, Progress &progress, JobState &state) {
    setup::JobIdentity id = setup::job_identity(args.executive_summary, args.project_hash);
    // Both end up in the output file's name: a separator there would place the
    // document outside the output folder.
    if (args.timestamp && names_a_path(*args.timestamp))
        throw common::ValueError("timestamp는 파일 이름의 일부여야 합니다: " + *args.timestamp);
    if (names_a_path(args.output_format))
        throw common::ValueError("output_format은 파일 확장자여야 합니다: " + args.output_format);
    // The file system would read the folder's name only up to the NUL: the
    // report would land in another folder than the one asked for.
    if (args.output_dir.find('\0') != std::string::npos)
        throw common::ValueError("output_dir에 NUL 문자가 있습니다: " +
                                 common::text::replace_all(args.output_dir, std::string_view("\0", 1), "\\x00"));
    state.project_hash = id.project_hash;
    state.timestamp = id.timestamp;
    state.job_id = id.job_id;
    host.set_identity(id.project_hash, id.timestamp, id.job_id);

    std::string log_dir = host.truthy(host.user_id())
                              ? common::paths::join({host.base_cache_dir(), id.project_hash, "logs"})
                              : common::paths::expanduser("~/.morvo/logs");
    common::paths::makedirs(log_dir);
    std::string log_file_path = common::paths::join(log_dir, "plancraft_" + id.project_hash + ".log");
    host.start_job_log(id.job_id, id.project_hash, log_file_path);
    host.log(LogLevel::info, "🚀 문서 생성을 시작합니다... (작업 ID: " + id.job_id + ")");
    host.log(LogLevel::info, "📁 로그 파일 경로: " + log_file_path);

    progress.stage("문서 생성 초기화 중...", 5);
    // A drawing's browser profile that a killed job left goes now, whether or
    // not this job draws.
    visuals::remove_left_render_folders_everywhere();

    HostRef rules = host.extract_user_global_prompt(args.executive_summary_value);
    state.user_global_prompt = host.text_of(rules);
    if (!state.user_global_prompt.empty()) {
        host.log(LogLevel::debug,
                 "사용자 글로벌 프롬프트 추출됨: " + common::text::cp_slice(state.user_global_prompt, 0, 100) + "...");
        host.log(LogLevel::info, "✅ 사용자 지정 작성 규칙이 적용됩니다.");
    }
    host.set_executive_summary(args.executive_summary_value);
}

}  // namespace plancraft::pipeline
