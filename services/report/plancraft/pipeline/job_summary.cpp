// The job's final step: elapsed time and usage summary in the job log, and
// the record the caller receives.
#include "common/clock.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/pipeline/business_plan.hpp"

namespace plancraft::pipeline {

namespace {

// Closes a job by logging the elapsed time and usage figures and building the host map the caller
// receives. finish_job reads the usage once, has summary_lines turn it into text, then fills a
// failure or a success record depending on whether state.output_path was set. The lines are
// formatted before the record is begun, so a cost that is no number ends the job's last step with
// an error instead of a record. Failed subsections have two renderings with the same keys, one as
// host values for the caller and one as JSON.
const char *RULE = "==============================\n";

double real_of(const common::Value &v) {
    // Booleans count as 1 or 0, as Python's number formatting takes them; null or text raises, and
    // summary_lines passes that on to finish_job.
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    throw common::TypeError("unsupported format string passed to " + common::py_str(v));
}

// "{:,}" of a count.
std::string grouped(const common::Value &v) {
    // Only an integer gets separators, so 1234567 reads "1,234,567"; a float, null or text keeps
    // Python's plain str() form.
    if (v.is_number_integer()) return common::text::format_thousands(v.get<int64_t>());
    return common::py_str(v);
}

// "{:,.0f}"
std::string grouped_whole(double x) {
    // The grouping works on the rounded text, not on an integer, so a large amount cannot overflow
    // a conversion.
    std::string fixed = common::text::format_fixed(x, 0);
    // A minus sign is copied first and kept out of the digit count: "-123456" becomes "-123,456",
    // not "-,123,456".
    size_t start = (!fixed.empty() && fixed[0] == '-') ? 1 : 0;
    // Grouping ends at the first non-digit. Text without digits, such as an infinity's, gives end
    // == start, so the loop does nothing and the text comes back whole.
    size_t end = fixed.find_first_not_of("0123456789", start);
    if (end == std::string::npos) end = fixed.size();
    std::string out = fixed.substr(0, start);
    for (size_t i = start; i < end; ++i) {
        out += fixed[i];
        // Counts the digits still to come: in "1234567" a comma follows the 1 (6 left) and the 4
        // (3 left), and none follows the 7 (0 left).
        size_t left = end - i - 1;
        if (left > 0 && left % 3 == 0) out += ',';
    }
    return out + fixed.substr(end);
}

// The failed subsections as the caller reads them: one map per subsection,
// {"section", "subsection", "error"}, in the order they ran.
HostRef failed_list(JobHost &host, const std::vector<FailedSubsection> &failed) {
    std::vector<HostRef> items;
    for (const auto &f : failed) {
        HostRef entry = host.new_map();
        host.set_item(entry, host.text("section"), host.text(f.section));
        host.set_item(entry, host.text("subsection"), host.text(f.subsection));
        host.set_item(entry, host.text("error"), host.text(f.error));
        items.push_back(entry);
    }
    return host.new_list(items);
}

}  // namespace

common::Value failed_subsection_values(const std::vector<FailedSubsection> &failed) {
    // Made an array explicitly, so a job without failures gives an empty list rather than null.
    // The keys match those of failed_list and have to change together with them.
    common::Value items = common::Value::array();
    for (const auto &f : failed) {
        common::Value entry = common::Value::object();
        entry["section"] = f.section;
        entry["subsection"] = f.subsection;
        entry["error"] = f.error;
        items.push_back(std::move(entry));
    }
    return items;
}

std::vector<std::string> summary_lines(double duration, const UsageFigures &usage) {
    // The whole vector is built before anything is logged, so a bad cost leaves no half-written
    // summary. The call count is printed without separators, unlike the token counts.
    return {RULE,
            "총 소요 시간: " + common::text::format_fixed(duration, 1) + "초",
            "AI 호출 횟수: " + common::py_str(usage.api_calls) + "회",
            "총 토큰 사용량: " + grouped(usage.total_tokens) + "개",
            "- 프롬프트 토큰: " + grouped(usage.prompt_tokens) + "개",
            "- 응답 토큰: " + grouped(usage.completion_tokens) + "개",
            "",
            "총 비용: USD $" + common::text::format_fixed(real_of(usage.total_cost), 2) + " (KRW ₩ " +
                grouped_whole(real_of(usage.total_cost_krw)) + " 원)",
            RULE};
}

HostRef finish_job(JobHost &host, const JobState &state) {
    // start_time is 0 until it is set, so an earlier step must have stored a reading of this same
    // clock; otherwise the duration would be the clock's full value.
    double total_duration = common::clock::now() - state.start_time;
    // Read once and used for both the log lines and the statistics entry, so the two come from the
    // same reading.
    HostRef usage_stats = host.usage_stats();
    auto figure = [&](const char *key) { return host.value_of(host.get(usage_stats, key)); };
    // Positional: the order must follow the members of UsageFigures. They all have one type, so a
    // swap would compile and merely log figures under the wrong label.
    UsageFigures usage{figure("api_calls"),         figure("total_tokens"), figure("prompt_tokens"),
                       figure("completion_tokens"), figure("total_cost"),   figure("total_cost_krw")};
    for (const auto &line : summary_lines(total_duration, usage)) host.log(LogLevel::info, line);

    HostRef record = host.new_map();
    // Both forms name the subsections that failed, so a caller never takes a
    // saved document for a whole one.
    auto add_failures = [&] {
        // The key is left out when nothing failed, so its presence alone tells the caller that the
        // document is incomplete.
        if (!state.failed_subsections.empty())
            host.set_item(record, host.text("failed_subsections"), failed_list(host, state.failed_subsections));
    };
    // Without a save in this job there is no file to name: the record holds only success, error
    // and any failures, though the usage was logged above.
    if (!state.output_path) {
        host.set_item(record, host.text("success"), host.flag(false));
        host.set_item(record, host.text("error"), host.text(FAILURE_TEXT));
        add_failures();
        return record;
    }
    HostRef statistics = host.new_map();
    // Unrounded here, while the log line shows one decimal.
    host.set_item(statistics, host.text("duration"), host.real(total_duration));
    host.set_item(statistics, host.text("usage"), usage_stats);
    host.set_item(record, host.text("success"), host.flag(true));
    host.set_item(record, host.text("file_path"), host.text(*state.output_path));
    host.set_item(record, host.text("format"), host.output_format());
    host.set_item(record, host.text("status"), host.text("completed"));
    // sections is a null reference when no stage filled it; an empty map keeps the entry a map for
    // the caller.
    host.set_item(record, host.text("sections"), state.sections ? state.sections : host.new_map());
    host.set_item(record, host.text("cache_dir"), host.text(state.cache_dir));
    host.set_item(record, host.text("project_hash"), host.project_hash());
    host.set_item(record, host.text("statistics"), statistics);
    add_failures();
    const HostRef &saved = state.save_result;
    // The null test comes first, so the host is not asked about an empty reference; a result that
    // is no map adds nothing to the record.
    if (saved && host.is_map(saved) && host.truthy(saved)) {
        if (host.contains(saved, "companion_file")) {
            HostRef companion = host.get(saved, "companion_file");
            host.set_item(record, host.text("companion_file"), companion);
            host.log(LogLevel::info, "Companion PDF 생성됨: " + host.text_of(host.get(companion, "path")));
        } else if (host.contains(saved, "companion_file_error")) {
            // Reached only when no companion_file is present. The main document was saved, so
            // success stays true and this is logged as a warning.
            HostRef error = host.get(saved, "companion_file_error");
            host.set_item(record, host.text("companion_file_error"), error);
            host.log(LogLevel::warning, "Companion PDF 생성 실패: " + host.text_of(error));
        }
    }
    return record;
}

}  // namespace plancraft::pipeline
