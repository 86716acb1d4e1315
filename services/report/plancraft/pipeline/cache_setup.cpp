// The project cache folder of a job: made, described (on standard output and
// in the job log), loaded when the cache is used; the subsection count and the
// output folder. The set-up, load and report run twice, as the job always did.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>

#include "common/datetime.hpp"
#include "common/errors.hpp"
#include "common/folder_claim.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"
#include "services/report/plancraft/pipeline/job_stages.hpp"

namespace plancraft::pipeline {

namespace {

using SortKey = std::tuple<bool, int64_t, int64_t, int, std::string>;

// A number piece of an artifact name; a stray file ("meeting-notes.txt")
// sorts as 0 rather than failing every job of its project.
int64_t number_piece(const std::string &piece) { return common::text::try_parse_int(piece).value_or(0); }

SortKey sort_key(const std::string &name) {
    using common::text::ends_with;
    using common::text::starts_with;
    const bool project_file = starts_with(name, "000_");
    int64_t section = 0, subsection = 0;
    size_t first = name.find('-');
    if (!project_file && first != std::string::npos) {
        section = number_piece(name.substr(0, first));
        size_t second = name.find('-', first + 1);
        subsection =
            number_piece(name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1));
    }
    int kind = 3;
    if (ends_with(name, "content.json"))
        kind = 0;
    else if (ends_with(name, ".png") || ends_with(name, ".csv"))
        kind = 1;
    else if (ends_with(name, "chartdata.json") || ends_with(name, "tabledata.json"))
        kind = 2;
    return {!project_file, section, subsection, kind, name};
}

// When the entry was last changed, for the folder's debug lines; nullopt
// when it cannot be looked at (another job renamed its temporary away since
// the listing, say): a debug line never fails a job.
std::optional<std::string> modified_at(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    double seconds = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    common::datetime::DateTime t = common::datetime::from_timestamp_local(seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
    return buf;
}

const char *presence(JobHost &host, const HostRef &data, const char *key) {
    return host.contains(data, key) ? "있음" : "없음";
}

void report_cached(JobHost &host, const HostRef &data) {
    host.print("\n💾 캐시 데이터 상태:");
    host.print(std::string("  ├ 사업 정보: ") + presence(host, data, "business_info"));
    host.print(std::string("  ├ 경쟁사 정보: ") + presence(host, data, "competitors"));
    host.print(std::string("  ├ 목표 시장 분석: ") + presence(host, data, "target_market_analysis"));
    if (!host.contains(data, "sections")) {
        host.print("  └ 섹션 데이터: 없음");
        return;
    }
    HostRef sections = host.get(data, "sections");
    host.print("  ├ 섹션 데이터: " + std::to_string(host.length(sections)) + "개 섹션");
    for (const auto &[name, subsections] : host.items(sections))
        host.print("  │  └ " + host.text_of(name) + ": " + std::to_string(host.length(subsections)) + "개 하위섹션");
}

void report_folder(JobHost &host, const std::string &cache_dir) {
    if (!common::paths::exists(cache_dir)) {
        host.log(LogLevel::debug, "  └ 캐시 폴더 없음: 새로 생성됨");
        return;
    }
    std::vector<std::string> names;
    try {
        names = sorted_cache_entries(cache::list_folder(cache_dir));
    } catch (const common::OSError &e) {
        host.log(LogLevel::debug, std::string("  └ 캐시 폴더 목록 읽기 실패: ") + e.what());
        return;
    }
    // Other jobs of the project write here meanwhile: an entry gone by the
    // time it is looked at is passed over.
    std::vector<std::pair<std::string, std::string>> seen;
    for (auto &name : names)
        if (std::optional<std::string> at = modified_at(common::paths::join(cache_dir, name)))
            seen.emplace_back(std::move(name), std::move(*at));
    host.print("  ├ 캐시 폴더 존재: " + std::to_string(seen.size()) + "개 파일 발견");
    for (const auto &[name, at] : seen) host.log(LogLevel::debug, "  │  └ " + name + " (" + at + ")");
}

void cache_pass(JobHost &host, const JobArgs &args, JobState &state) {
    state.cache_paths = host.initialize_cache_directories(state.cache_dir);
    state.cached_data = host.new_map();
    if (host.truthy(args.use_cache)) {
        state.cached_data = host.load_cached_data(state.cache_dir);
        report_cached(host, state.cached_data);
    } else {
        host.print("\n⚠️ 캐시 사용하지 않음");
    }
    report_folder(host, state.cache_dir);
}

}  // namespace

std::vector<std::string> sorted_cache_entries(std::vector<std::string> names) {
    std::vector<std::pair<SortKey, std::string>> keyed;
    for (auto &n : names) keyed.emplace_back(sort_key(n), std::move(n));
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> out;
    for (auto &[key, name] : keyed) out.push_back(std::move(name));
    return out;
}

void set_up_project_cache(JobHost &host, const JobArgs &args, JobState &state) {
    state.cache_dir = common::paths::join(host.base_cache_dir(), state.project_hash);
    host.log(LogLevel::debug, "작성 중인 문서 데이터 저장 경로: " + state.cache_dir);
    common::paths::makedirs(state.cache_dir);
    // What a killed writer of the project left (a deck's reservation of its
    // name among it) goes before anything reads the folder.
    common::folder_claim::sweep(state.cache_dir,
                                [](const common::folder_claim::Left &left) { return left.note.is_null(); });
    cache_pass(host, args, state);

    int64_t total = 0;
    std::map<std::string, int64_t> section_counts;
    HostRef section_order = host.section_order();
    for (const auto &[section, subsections] : host.items(host.templates())) {
        if ((host.is_text(section) && host.text_of(section) == "_metadata") || !host.is_map(subsections)) continue;
        HostRef order = host.get(section_order, host.text_of(section).c_str());
        std::string order_text = host.is_none(order) ? "00" : host.text_of(order);
        int64_t count = static_cast<int64_t>(host.length(subsections));
        section_counts[order_text] = count;
        total += count;
    }
    host.set_total_sections(total);
    host.log(LogLevel::debug, "총 섹션 수: " + std::to_string(total));
    host.log(LogLevel::debug, "섹션별 하위섹션 수:");
    for (const auto &[order, count] : section_counts)
        host.log(LogLevel::debug, "  섹션 " + order + ": " + std::to_string(count) + "개 하위섹션");
    host.set_completed_sections(0);

    host.set_output_dir(args.output_dir_value);
    common::paths::makedirs(args.output_dir);

    cache_pass(host, args, state);
}

}  // namespace plancraft::pipeline
