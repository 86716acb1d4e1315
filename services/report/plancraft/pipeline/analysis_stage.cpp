// The job's analyses: business information and competitors, each taken from
// the project cache when an earlier job left it there, otherwise awaited from
// the generator's analysis and stored in the cache folder.
#include <optional>

#include "common/atomic_file.hpp"
#include "services/report/plancraft/pipeline/job_stages.hpp"

namespace plancraft::pipeline {

namespace {

// Written through a temporary name: a failed write leaves the old file or
// none, never half a record that the next job's reload would take; synced
// before it takes its name, as every record of the cache folder is, so a
// power cut cannot leave the name on an empty file.
void write_record(JobHost &host, const HostRef &cache_paths, const char *entry, const common::Value &record) {
    common::atomic_file::write(host.text_of(host.get(cache_paths, entry)), json_file_text(record),
                               common::atomic_file::Sync::before_rename);
}

// The `error` text of an analysis record that holds one: the analyses answer
// a failure with a record instead of raising.
std::optional<std::string> analysis_error(JobHost &host, const HostRef &record) {
    if (!host.is_map(record) || !host.contains(record, "error")) return std::nullopt;
    return host.text_of(host.get(record, "error"));
}

}  // namespace

void run_analysis_stage(JobHost &host, const JobArgs &args, Progress &progress, JobState &state) {
    host.log(LogLevel::info, "📊 기본 정보 분석 중...");
    progress.stage("기본 정보 분석 중...", 10);

    HostRef business_info = host.get(state.cached_data, "business_info");
    if (host.truthy(business_info)) {
        host.log(LogLevel::info, "✅ 캐시된 사업 정보 사용");
    } else {
        if (host.uses_external_rag()) host.log(LogLevel::info, "✅ 외부 RAG 클라이언트를 사용하여 사업 정보 분석");
        HostRef callback = progress.given() ? progress.callback() : host.none();
        business_info = host.analyze_business_info(args.executive_summary_value, callback);
        if (auto error = analysis_error(host, business_info))
            host.log(LogLevel::warning, "⚠️ " + *error);
        else
            host.log(LogLevel::info, "✅ 기본 정보 분석 완료");
        common::Value wrapped = common::Value::object();
        wrapped["business_info"] = host.value_of(business_info);
        write_record(host, state.cache_paths, "business_info", wrapped);
    }
    progress.stage("기본 정보 분석 완료", 15);

    host.log(LogLevel::info, "🔍 경쟁사 분석 중...");
    progress.stage("경쟁사 분석 중...", 20);
    HostRef competitors = host.get(state.cached_data, "competitors");
    if (host.truthy(competitors)) {
        host.print("✅ 캐시된 경쟁사 정보 사용");
    } else {
        if (host.uses_external_web()) host.log(LogLevel::info, "✅ 외부 웹검색 클라이언트를 사용하여 경쟁사 분석");
        competitors = host.analyze_competitors(business_info);
        if (auto error = analysis_error(host, competitors))
            host.print("⚠️ " + *error);
        else
            host.print("✅ 경쟁사 분석 완료");
        write_record(host, state.cache_paths, "competitors", host.value_of(competitors));
    }
    host.set_item(business_info, host.text("competitors"), competitors);
    state.business_info = business_info;
    progress.stage("경쟁사 분석 완료", 25);
}

}  // namespace plancraft::pipeline
