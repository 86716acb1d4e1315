/*
 * Runs one subsection through the host and wraps the run in two optional progress reports. The
 * names and the template go into the shared context and into a private view, the host processes
 * the template on that view, and the result or an error record standing in for it is returned.
 * Both reports pass through one guarded helper, so a failing callback cannot change the result.
 */
#include "services/report/plancraft/content/section_runner.hpp"

#include <functional>

#include "common/errors.hpp"

namespace plancraft::content {

namespace {

HostRef number_or_none(SectionHost &host, const std::optional<int64_t> &n) {
    return n ? host.integer(*n) : host.none();
}

// One progress report; any ordinary failure of it is logged and ignored.
void report(SectionHost &host, const RunArgs &a, const std::function<std::pair<std::string, Entries>()> &build) {
    // `build` runs inside the guard too, so an error while the message or the detail is put
    // together is logged just like an error of the callback itself.
    log_and_go_on(host, {"progress_callback 호출 중 오류 (무시): ", false, LogLevel::warning}, [&] {
        auto [message, detail] = build();
        host.call_progress(a.callback, {host.text(message), number_or_none(host, a.progress_value),
                                        host.text(a.section_text + "_" + a.subsection_text), host.record(detail)});
    });
}

Entries detail_head(SectionHost &host, const RunArgs &a, const char *status) {
    return {{"status", host.text(status)},
            {"group_index", number_or_none(host, a.group_index)},
            {"section_name", a.section_name},
            {"subsection_name", a.subsection_name}};
}

HostRef summary(SectionHost &host, const HostRef &result) {
    HostRef content = host.get(result, "content");
    // `head` is called only for truthy content; anything else becomes empty text. The three flags
    // below tell whether a key is present, not whether its value is filled.
    HostRef head = host.truthy(content) ? host.head(content, SUMMARY_CHARS) : host.text("");
    return host.record({{"content", head},
                        {"has_chart", host.flag(host.contains(result, "chart_data"))},
                        {"has_table", host.flag(host.contains(result, "table"))},
                        {"has_diagram", host.flag(host.contains(result, "diagram_data"))}});
}

}  // namespace

HostRef run_section(SectionHost &host, const RunArgs &a) {
    // Tested once before the run, so the start and the end are either both reported or both left
    // out.
    const bool reporting = a.callback && host.truthy(a.callback);
    if (reporting)
        report(host, a, [&] {
            return std::make_pair(a.section_text + " - " + a.subsection_text + " 처리 중...",
                                  detail_head(host, a, "started"));
        });

    // The job's own context keeps the latest run's entries, as callers expect;
    // the processing reads them from a view of its own.
    Entries own = {
        {"current_section", a.section_name}, {"current_subsection", a.subsection_name}, {"template", a.tmpl}};
    for (const auto &[key, value] : own) host.set_item(a.context, key.c_str(), value);
    HostRef view = host.context_view(a.context, own);

    HostRef result = log_and_go_on(
        host, {"섹션 " + a.section_text + "/" + a.subsection_text + " 생성 실패: ", true},
        [&] { return host.process_section_template(a.tmpl, view, a.cache_paths); },
        [&](const std::string &message) {
            // The error text becomes the content of an ordinary return value. The end report
            // therefore follows with the status "completed" after a failure as well, and its
            // summary shows the error text.
            return host.error_record({{"content", host.text("[섹션 생성 실패: " + message + "]")},
                                      {"visualization_paths", host.empty_list()}});
        });

    if (reporting)
        report(host, a, [&] {
            Entries detail = detail_head(host, a, "completed");
            detail.emplace_back("result", summary(host, result));
            return std::make_pair(a.section_text + " - " + a.subsection_text + " 완료", detail);
        });
    return result;
}

}  // namespace plancraft::content
