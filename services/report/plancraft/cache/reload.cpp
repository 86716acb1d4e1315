/*
 * Reads cached project files back in two ways. load_cached_data gathers project records and then,
 * following the outline's order, the stored entry of each subsection; validate_section_files
 * judges one subsection and copies what it finds into the caller's record. Both find files by a
 * shared name prefix built from order numbers and sanitized names, matched against a single folder
 * listing. The public functions wrap load and validate, turning standard exceptions into log lines
 * and an empty or false answer.
 */
#include "services/report/plancraft/cache/reload.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"

namespace plancraft::cache {

namespace {

using common::Value;

Value read_json(const std::string &path) { return common::loads(plancraft::read_utf8_text(path)); }

// `shown` is only the name used in the message; callers pass either the bare file name or the full
// path.
Value read_object(const std::string &path, const std::string &shown) {
    Value value = read_json(path);
    if (!value.is_object()) throw common::ValueError("not a JSON object: " + shown);
    return value;
}

// The member of a JSON object file, null when the file has none.
Value member_of(const Value &object, const char *member) {
    // A member stored as null and a missing one look the same to the caller.
    return object.contains(member) ? object[member] : Value(nullptr);
}

// The key alone counts, whatever its value; a value that is not an object holds no error.
bool holds_error(const Value &value) { return value.is_object() && value.contains("error"); }

// The name stem every artifact of one subsection shares.
std::string subsection_prefix(ReportObject &report, const std::string &section_order,
                              const std::string &subsection_order, const HostRef &section, const HostRef &subsection) {
    return artifact_prefix(section_order, subsection_order, report.sanitize_filename(section),
                           report.sanitize_filename(subsection));
}

void read_project_records(ReportObject &report, const std::string &cache_dir, Value &records) {
    for (const char *file : {"000_business_info.json", "000_competitors.json", "000_metadata.json"}) {
        std::string path = common::paths::join(cache_dir, file);
        // A missing file is skipped, but one that exists and cannot be read or parsed throws out
        // of load, so load_cached_data answers with empty data.
        if (!common::paths::exists(path)) continue;
        Value value = read_json(path);
        // Cuts the four characters "000_" and the five of ".json": "000_metadata.json" has 17
        // characters, leaving the 8 of "metadata". New files in the list must keep this shape.
        std::string key(file + 4, std::string_view(file).size() - 4 - 5);
        Value stored;
        if (key == "business_info") {
            if (!value.is_object()) throw common::ValueError("not a JSON object: " + path);
            // This file wraps its record in a member of the same name. Without that member an
            // empty object is stored, so the key is present all the same.
            stored = value.contains("business_info") ? value["business_info"] : Value::object();
            // A failed analysis is not a result to reuse: the next job analyses again.
            if (holds_error(stored) || value.contains("error")) {
                report.log(LogLevel::debug, "실패한 분석 결과는 캐시에서 사용하지 않음: " + std::string(file));
                continue;
            }
        } else {
            stored = std::move(value);
            // Only competitors is tested for an error here; metadata is stored whatever its shape.
            if (key == "competitors" && holds_error(stored)) {
                report.log(LogLevel::debug, "실패한 분석 결과는 캐시에서 사용하지 않음: " + std::string(file));
                continue;
            }
        }
        records[key] = std::move(stored);
    }
}

// One subsection's entry: its latest content, and the chart and table data
// stored beside it (the newest metadata file of each, never an older save's).
Value subsection_entry(const std::string &cache_dir, const std::vector<std::string> &names, const std::string &prefix,
                       const std::string &content_file) {
    // An unreadable or non-object file throws, and load then leaves out this subsection alone.
    Value content = read_object(common::paths::join(cache_dir, content_file), content_file);
    Value entry = Value::object();
    entry["content"] = content.contains("content") ? content["content"] : Value("");
    auto stored_member = [&](const char *image_pattern, const char *meta_pattern, const char *member) {
        // The member is set only when both an image or table file and a metadata file exist. If
        // the metadata lacks the member, the entry holds null instead of having no such key.
        if (matching(names, prefix + image_pattern).empty()) return;
        std::vector<std::string> metas = matching(names, prefix + meta_pattern);
        if (metas.empty()) return;
        std::string meta = latest_meta(metas);
        entry[member] = member_of(read_object(common::paths::join(cache_dir, meta), meta), member);
    };
    stored_member("-chart-*.png", "-chartdata-*.json", "chart_data");
    stored_member("-table-*.csv", "-tabledata-*.json", "table");
    return entry;
}

CachedData load(ReportObject &report, const std::string &cache_dir) {
    CachedData data;
    read_project_records(report, cache_dir, data.records);
    std::vector<std::string> names;
    try {
        // Listed once and used for every subsection, so all of them are judged against the same
        // set of names.
        names = list_folder(cache_dir);
    } catch (const common::OSError &) {
        // A folder that cannot be listed holds nothing to reuse.
    }
    for (Ordered &section : report.sections_in_order()) {
        // Added before its subsections are read, so a section with nothing cached still appears,
        // with an empty list. The reference stays valid because the outer vector grows only on the
        // next turn.
        CachedSection &cached = data.sections.emplace_back(CachedSection{section.name, {}});
        for (Ordered &subsection : report.subsections_in_order(section.name)) {
            std::string prefix =
                subsection_prefix(report, section.order, subsection.order, section.name, subsection.name);
            std::string content_file = newest_content_file(names, prefix);
            if (content_file.empty()) continue;
            // Caught per subsection so that one bad file does not cost the rest; the entry is
            // complete before it is added, so no half-read one stays behind.
            try {
                cached.subsections.push_back(
                    {subsection.name, subsection_entry(cache_dir, names, prefix, content_file)});
            } catch (const std::exception &e) {
                report.log(LogLevel::error, std::string("섹션 파일 처리 중 오류: ") + e.what());
            }
        }
    }
    return data;
}

double modification_time(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // Saved at once, since later calls may change errno.
        int err = errno;
        std::string message = common::errno_message(err, path);
        if (err == ENOENT) throw common::NotFoundError(message);
        throw common::OSError(message);
    }
    // Seconds with a fraction: 5 s and 500000000 ns give 5.5.
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// A metadata kind judged after the content: its files, the field it loads and
// what goes when its files are missing or unreadable.
struct MetaKind {
    // `presence` and `meta` are name patterns appended to the subsection prefix; both must match a
    // file for the kind to count as stored.
    const char *presence;
    const char *meta;
    const char *member;
    std::vector<std::pair<const char *, const char *>> missing;  // field, debug message
    const char *read_failure;
    // Fields dropped without a message of their own, since `read_failure` has already been logged
    // once for the kind.
    std::vector<const char *> removed_on_failure;
};

// The order is part of the contract: validate pairs entry i with switch i, so chart, table and
// diagram must stay in step with KindSwitches. The list is built on first use and then shared.
const std::vector<MetaKind> &meta_kinds() {
    static const std::vector<MetaKind> kinds = {
        {"-chart-*.png",
         "-chartdata-*.json",
         "chart_data",
         {{"chart_data", "차트 파일 또는 메타데이터 없음: 재생성 필요"}},
         "차트 메타데이터 로드 실패: ",
         {"chart_data"}},
        {"-table-*.csv",
         "-tabledata-*.json",
         "table",
         {{"table", "테이블 파일 또는 메타데이터 없음: 재생성 필요"}},
         "테이블 데이터 로드 실패: ",
         {"table"}},
        {"-diagram-*.png",
         "-diagramdata-*.json",
         "diagram_data",
         {{"diagram_data", "다이어그램 파일 또는 메타데이터 없음: 재생성 필요"},
          {"sequence_data", "시퀀스 다이어그램 파일 또는 메타데이터 없음: 재생성 필요"},
          {"flowchart_data", "플로우차트 다이어그램 파일 또는 메타데이터 없음: 재생성 필요"},
          {"gantt_data", "간트 다이어그램 파일 또는 메타데이터 없음: 재생성 필요"}},
         "다이어그램 메타데이터 로드 실패: ",
         {"diagram_data", "sequence_data", "flowchart_data", "gantt_data"}},
    };
    return kinds;
}

// Ends in one of three ways: files missing, fields removed; metadata unreadable, fields removed;
// or metadata read, one field set. None of these makes the subsection invalid.
void judge_kind(ReportObject &report, SectionRecord &record, const MetaKind &kind, const std::string &folder,
                const std::vector<std::string> &names, const std::string &prefix) {
    std::vector<std::string> present = matching(names, prefix + kind.presence);
    std::vector<std::string> metas = matching(names, prefix + kind.meta);
    if (present.empty() || metas.empty()) {
        // Only fields the record really has are logged and removed, so a kind that was never
        // filled stays silent.
        for (const auto &[field, message] : kind.missing)
            if (record.has(field)) {
                report.log(LogLevel::debug, message);
                record.remove(field);
            }
        return;
    }
    // The choice lies outside the read-failure handling: a bad number ends the whole check.
    std::string meta_path = common::paths::join(folder, latest_meta(metas));
    Value meta;
    try {
        meta = read_object(meta_path, meta_path);
    } catch (const common::Error &e) {
        // Only common::Error from reading is absorbed here; other exceptions travel on to
        // validate_section_files.
        report.log(LogLevel::error, std::string(kind.read_failure) + e.what());
        for (const char *field : kind.removed_on_failure)
            if (record.has(field)) record.remove(field);
        return;
    }
    // Metadata without the member sets the field to null. For diagrams only diagram_data is set,
    // and the sequence, flowchart and gantt fields stay as they were.
    record.set(kind.member, member_of(meta, kind.member));
}

// Content decides the verdict: it must exist, be fresh and not be empty. The other kinds are
// looked at only afterwards and can change the record but not return false. The record is filled
// along the way, so an exception after the content step leaves the new content in it.
bool validate(ReportObject &report, SectionRecord &record, const HostRef &cache_paths, const HostRef &section,
              const HostRef &subsection, const std::string &label) {
    report.log(LogLevel::debug, "섹션 파일 검증 시작: " + label);
    std::optional<std::string> section_order = report.section_order_of(section);
    std::optional<std::string> subsection_order = report.subsection_order_of(section, subsection);
    if (!section_order || !subsection_order) {
        report.log(LogLevel::error, "섹션 순서 정보 없음: " + label);
        return false;
    }
    std::string folder = report.cache_folder(cache_paths);
    std::string prefix = subsection_prefix(report, *section_order, *subsection_order, section, subsection);
    // Unlike in load, a folder that cannot be listed is not treated as empty: the error ends the
    // check and the answer is false.
    std::vector<std::string> names = list_folder(folder);
    std::string content_pattern = prefix + "-content-*.json";
    std::vector<std::string> contents = matching(names, content_pattern);
    if (contents.empty()) {
        report.log(LogLevel::error, "content.json 파일을 찾을 수 없음: " + content_pattern);
        return false;
    }
    std::string content_path = common::paths::join(folder, latest_meta(contents));
    // The file's modification time counts, not a date inside it. An age of exactly 86400 seconds
    // still passes.
    if (common::clock::now() - modification_time(content_path) > CACHE_MAX_AGE_SECONDS) {
        report.log(LogLevel::debug, "캐시 만료: " + content_path);
        return false;
    }
    try {
        Value content = read_object(content_path, content_path);
        // Python's truth rule applies, so null, an empty text and an empty list all count as no
        // content.
        if (!content.contains("content") || !common::truthy(content["content"])) {
            report.log(LogLevel::error, "content.json에 내용이 없음");
            return false;
        }
        record.set("content", content["content"]);
    } catch (const common::Error &e) {
        // Rethrown so that it is not logged as a file read failure; validate_section_files reports
        // it with its trace instead.
        if (dynamic_cast<const common::HostErrorOrigin *>(&e)) throw;  // the record refused the value
        report.log(LogLevel::error, std::string("content.json 파일 읽기 실패: ") + e.what());
        return false;
    }

    KindSwitches switches = report.template_switches(section, subsection);
    // A kind whose switch is off is not judged, so its fields in the record stay untouched.
    for (size_t i = 0; i < meta_kinds().size(); ++i)
        if (switches[i]) judge_kind(report, record, meta_kinds()[i], folder, names, prefix);
    report.log(LogLevel::debug, "섹션 파일 검증 성공: " + label);
    return true;
}

}  // namespace

CachedData load_cached_data(ReportObject &report, const std::string &cache_dir) {
    try {
        // The data is built inside load, so a failure there discards everything gathered so far
        // rather than returning part of it.
        return load(report, cache_dir);
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("캐시 데이터 로드 실패: ") + e.what());
        return {};
    }
}

// A false answer does not undo changes already made to `record`.
bool validate_section_files(ReportObject &report, SectionRecord &record, const HostRef &cache_paths,
                            const HostRef &section, const HostRef &subsection, const std::string &label) {
    try {
        return validate(report, record, cache_paths, section, subsection, label);
    } catch (const std::exception &e) {
        report.log(LogLevel::error, std::string("섹션 파일 검증 중 오류 발생: ") + e.what());
        // std::current_exception yields the caught error only while this handler is running, so
        // the trace must be printed here.
        report.print_trace(std::current_exception());
        return false;
    }
}

}  // namespace plancraft::cache
