// Section generation: the job's context and plan, the group loop, the
// sequential path that writes a group's subsections one after another and
// the parallel path that runs a group's subsections side by side. The
// document output follows in output_stage.cpp.
#include <algorithm>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "services/report/plancraft/base/document_readers.hpp"
#include "services/report/plancraft/cache/artifact_names.hpp"
#include "services/report/plancraft/pipeline/business_plan.hpp"

namespace plancraft::pipeline {

namespace {

// Log prefix shared by the two group-level progress points in run(); the completion point of a
// single subsection passes its own text instead.
const char *IGNORED = "progress_callback 호출 중 오류 (무시): ";

// A readable name of a host value's kind for the debug lines.
std::string kind_name(JobHost &host, const HostRef &v) {
    // Used for debug text only, so kinds without a test of their own, numbers for instance, may
    // all fall through to "object"; nothing branches on the returned string.
    if (host.is_map(v)) return "dict";
    if (host.is_text(v)) return "str";
    if (host.is_list(v)) return "list";
    if (host.is_none(v)) return "NoneType";
    return "object";
}

// The separator goes before every name except the first, so {"A", "B"} gives "A, B", one name
// gives itself and an empty list gives an empty string.
std::string joined(const std::vector<std::string> &names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + names[i];
    return out;
}

// Reads a progress counter that the host keeps. A value that is not an integer raises TypeError
// with the counter's name instead of being taken as 0, so a bad counter ends the subsection's step
// rather than skewing the percentage.
int64_t counter(JobHost &host, const HostRef &value, const char *name) {
    common::Value v = host.value_of(value);
    if (!v.is_number_integer()) throw common::TypeError(std::string(name) + " must be an integer");
    return v.get<int64_t>();
}

// State of one generation run. The four references are borrowed from the caller and must outlive
// the object; the three handles start empty and are filled by run() before any group method uses
// them. Results go to state.sections for the document, while the plain content of each usable
// result also goes to `generated`, which make_context() places inside the context that later
// generation calls receive.
struct Generation {
    JobHost &host;
    const JobArgs &args;
    Progress &progress;
    JobState &state;
    HostRef templates, context, generated;

    // Generation calls always get a host value: the host's none stands in when the job was given
    // no callback.
    HostRef callback() { return progress.given() ? progress.callback() : host.none(); }

    HostRef detail(std::initializer_list<std::pair<const char *, HostRef>> entries) {
        HostRef map = host.new_map();
        for (const auto &[key, value] : entries) host.set_item(map, host.text(key), value);
        return map;
    }

    // The section's map in `sections`, made empty when it has none.
    HostRef section_map(const HostRef &section_name) {
        // A map that is already there is returned untouched, so results stored earlier for the
        // section survive when its next subsection asks for the map.
        const std::string name = host.text_of(section_name);
        if (!host.contains(state.sections, name.c_str())) host.set_item(state.sections, section_name, host.new_map());
        return host.get(state.sections, name.c_str());
    }

    // Partial mode: whether the section keeps the existing document's text
    // (true: the section is done) or is generated.
    bool keep_existing(const HostRef &section_name, const HostRef &subsections) {
        // Names are matched without regard to case and by containment in either direction: the
        // section "Market Analysis" is related to "market", and "Market" is related to "market
        // analysis". Short names therefore match widely.
        const std::string name = host.text_of(section_name);
        const std::string lowered = common::text::lower(name);
        auto related = [&](const std::string &other) {
            std::string o = common::text::lower(other);
            return lowered.find(o) != std::string::npos || o.find(lowered) != std::string::npos;
        };
        // The modification targets are checked before the existing text is looked up, so a section
        // that is both a target and present in the old document is generated again. An empty or
        // absent target list skips the loop and leaves the decision to the lookup below.
        if (host.truthy(state.sections_to_modify))
            for (const HostRef &target : host.elements(state.sections_to_modify))
                if (related(host.text_of(target))) return false;
        // Stays unset unless a name matches; the test after the loop relies on that to tell "no
        // such section" from a section that was found.
        HostRef existing;
        for (const auto &[existing_name, text] : host.items(state.existing_sections))
            if (related(host.text_of(existing_name))) {
                // The first related name in the map's order wins; without the break a later,
                // looser match would replace it.
                existing = text;
                break;
            }
        // A match whose text is empty, or is not text at all, counts as not found, so the section
        // is generated instead of being kept blank.
        if (existing && host.is_text(existing) && host.truthy(existing)) {
            host.print("  ⏭️ " + name + " - 기존 내용 유지 (수정 대상 아님)");
            ++state.written_subsections;
            // The old text is kept whole and stored under the section's first subsection name, or
            // under "content" when the template lists none. The other subsections get no entry,
            // which is why the section adds only one to written_subsections, however many
            // subsections its template has.
            HostRef map = section_map(section_name);
            auto entries = host.items(subsections);
            HostRef first = entries.empty() ? host.text("content") : entries.front().first;
            host.set_item(map, first, detail({{"content", existing}, {"title", section_name}}));
            return true;
        }
        host.print("  ⚠️ " + name + " - 기존 내용을 찾을 수 없어 새로 생성합니다.");
        return false;
    }

    // Builds the payload of a subsection's closing progress point from its result. The visual
    // parts are reduced to flags that tell only whether the key is present, and missing content or
    // paths become an empty text and an empty list, so the receiver finds the same keys each time.
    HostRef completed_detail(const HostRef &section, const HostRef &subsection, const HostRef &result) {
        HostRef content = host.contains(result, "content") ? host.get(result, "content") : host.text("");
        HostRef paths =
            host.contains(result, "visualization_paths") ? host.get(result, "visualization_paths") : host.new_list({});
        // Only the first 500 characters of the content go into the progress point; the full result
        // stays in state.sections.
        HostRef summary = detail({{"content", host.text(common::text::cp_slice(host.text_of(content), 0, 500))},
                                  {"has_chart", host.flag(host.contains(result, "chart_data"))},
                                  {"has_table", host.flag(host.contains(result, "table"))},
                                  {"has_diagram", host.flag(host.contains(result, "diagram_data"))},
                                  {"has_flowchart", host.flag(host.contains(result, "flowchart_data"))},
                                  {"has_gantt", host.flag(host.contains(result, "gantt_data"))},
                                  {"has_sequence", host.flag(host.contains(result, "sequence_data"))},
                                  {"visualization_paths", paths}});
        return detail({{"status", host.text("completed")},
                       {"section_name", section},
                       {"subsection_name", subsection},
                       {"result", summary}});
    }

    // A failed run, noted for the job's record and its closing lines.
    void note_failure(const std::string &section, const std::string &subsection, const HostRef &result) {
        // The content of a failed result carries the failure text, so it is recorded as the
        // reason; a result without content is recorded with an empty one.
        HostRef content = host.contains(result, "content") ? host.get(result, "content") : host.text("");
        state.failed_subsections.push_back({section, subsection, host.text_of(content)});
    }

    // Generates one subsection on the sequential path: announce it, run it, store the result, save
    // it if usable, advance the host's counter and announce the end. The whole sequence runs
    // inside log_and_go_on with a handler that rethrows, so an exception at any step is logged and
    // then stops the job, while a result that merely reports failure lets the next subsection
    // start.
    void subsection(const HostRef &section, const HostRef &subsection_name, const HostRef &tmpl, int group_idx) {
        const std::string sec = host.text_of(section), sub = host.text_of(subsection_name);
        std::optional<int> percent;
        // The job ends with the failure, after its line and trace.
        auto end_job = [](const std::string &) { throw; };
        log_and_go_on(
            host, {"섹션 " + sec + "/" + sub + " 처리 중 오류: ", true},
            [&] {
                host.log(LogLevel::debug,
                         "하위섹션 처리 시작: " + sec + "/" + sub + ", 템플릿 타입: " + kind_name(host, tmpl));
                // Taken before the counter is advanced, and used again for the completion point,
                // so both points of one subsection show the same percentage.
                percent = sequential_percent(counter(host, host.completed_sections(), "completed_sections"),
                                             counter(host, host.total_sections(), "total_sections"));
                // Unlike the completion point, this one is unguarded: an exception that leaves it
                // goes to end_job before any generation has been started for the subsection.
                progress.unguarded_detail([&] {
                    return DetailPoint{sec + " - " + sub + " 처리 중...", percent, sec + "_" + sub,
                                       detail({{"status", host.text("processing")},
                                               {"section_name", section},
                                               {"subsection_name", subsection_name}})};
                });
                // The context passed here holds `generated`, to which each successful subsection
                // adds its content below; running the subsections in template order is what lets a
                // later one build on earlier ones.
                HostRef result = host.process_section_with_context(section, subsection_name, tmpl, context,
                                                                   state.cache_paths, callback(), group_idx);
                host.set_item(section_map(section), subsection_name, result);
                // A failed run stays in `sections` for the document and the
                // count, but is never saved: a resumed job would take the
                // failure text for the subsection's content.
                if (host.is_failure_result(result)) {
                    // Besides not being saved, a failed run is left out of `generated` and of
                    // written_subsections, so its failure text is not offered as context and the
                    // check in report_generation_end() does not count it.
                    note_failure(sec, sub, result);
                } else {
                    // A failed save ends the job here, since the exception reaches end_job;
                    // parallel_group() only logs the same failure and goes on.
                    if (!host.save_section_data(result, section, subsection_name, state.cache_paths))
                        throw common::RuntimeError("섹션 데이터 저장 실패");
                    // The key joins section and subsection with an underscore, "A" and "B" giving
                    // "A_B". The parallel path and take_cached() use the same form, so the context
                    // looks alike whichever way a subsection was obtained.
                    HostRef content = host.contains(result, "content") ? host.get(result, "content") : host.text("");
                    host.set_item(generated, host.text(sec + "_" + sub), content);
                    ++state.written_subsections;
                }
                // Advanced after a failed result too: the counter measures subsections dealt with,
                // while written_subsections measures the usable ones. It is read again from the
                // host rather than reused from the percentage step, as the generation call has run
                // in between.
                host.set_completed_sections(counter(host, host.completed_sections(), "completed_sections") + 1);
                progress.guarded_detail("progress_callback 호출 중 오류: ", [&] {
                    return DetailPoint{sec + " - " + sub + " 완료", percent, sec + "_" + sub,
                                       completed_detail(section, subsection_name, result)};
                });
            },
            end_job);
    }

    // Runs a group's sections strictly in order, and each section's subsections in template order.
    // It does not look in the cache, so everything it reaches is generated, except sections that
    // partial mode keeps.
    void sequential_group(const std::vector<HostRef> &group, int group_idx) {
        for (const HostRef &section : group) {
            // A stopped job begins no section: it stops between its steps.
            host.stop_if_cancelled();
            const std::string name = host.text_of(section);
            // A plan may name a section the templates do not have, or one whose entry is not a map
            // of subsections; both are passed over without a result or an error.
            if (!host.contains(templates, name.c_str())) continue;
            HostRef subsections = host.get(templates, name.c_str());
            if (!host.is_map(subsections)) continue;
            host.print("\n📑 " + name + " 작성 중...");
            host.log(LogLevel::debug, "섹션 처리 시작: " + name + ", 타입: " + kind_name(host, subsections));
            // The order of the two tests matters: keep_existing() stores text and counts it as
            // written when it returns true, so it must run in partial mode only.
            if (state.modification_mode == "partial" && keep_existing(section, subsections)) continue;
            // Creates the section's entry up front, so a section whose template has no subsections
            // still appears in state.sections with an empty map.
            section_map(section);
            for (const auto &[subsection_name, tmpl] : host.items(subsections)) {
                // Checked again for each subsection, so a cancelled job stops before the next
                // generation call and not only at the next section.
                host.stop_if_cancelled();
                subsection(section, subsection_name, tmpl, group_idx);
            }
        }
    }

    // The cached sections that the plan takes over, and the count of cached
    // subsections it writes again: only a parallel group of more than one
    // section takes subsections from the cache, every other group generates
    // all of its subsections.
    void report_cached_sections(const std::vector<std::vector<HostRef>> &plan, bool parallel) {
        if (!host.truthy(args.use_cache) || !host.contains(state.cached_data, "sections")) {
            host.print("  └ 새로운 섹션 데이터 생성");
            return;
        }
        // Collects the sections for which run() will choose parallel_group(), so this condition
        // must stay in step with the one there, or the report would promise reuse that does not
        // happen.
        std::vector<std::string> reusable;
        if (parallel)
            for (const auto &group : plan)
                if (group.size() > 1)
                    for (const HostRef &s : group) reusable.push_back(host.text_of(s));
        // With a parallel plan {A, B}, {C} and a cache holding two subsections of A and three of
        // C, `taken` becomes A with 2 and `again` becomes 3, because C stands alone in its group
        // and is generated afresh.
        std::vector<std::pair<std::string, size_t>> taken;
        size_t again = 0;
        for (const auto &[name, subsections] : host.items(host.get(state.cached_data, "sections"))) {
            const std::string text = host.text_of(name);
            const size_t count = host.length(subsections);
            if (count == 0) continue;  // the reload lists every template section, found or not
            if (std::find(reusable.begin(), reusable.end(), text) != reusable.end())
                taken.emplace_back(text, count);
            else
                again += count;
        }
        const std::string regenerated = "캐시된 하위섹션 " + std::to_string(again) + "개도 새로 생성";
        if (taken.empty()) {
            // The count in brackets is added only when cached subsections exist but none belongs
            // to a reusable section; with nothing cached the plain line is printed.
            host.print("  └ 새로운 섹션 데이터 생성" + (again ? " (" + regenerated + ")" : std::string()));
            return;
        }
        host.print("  ├ 캐시된 섹션 데이터 로드됨: " + std::to_string(taken.size()) + "개 섹션");
        for (const auto &[name, count] : taken)
            host.print("  │  └ " + name + ": " + std::to_string(count) + "개 하위섹션");
        if (again) host.print("  └ 순차 처리 그룹의 " + regenerated);
    }

    // The closing line of section generation. With no subsection written
    // there is no report to save: the job ends through its failure path.
    void report_generation_end() {
        // Failures alone do not end the job: with two failed out of five, the names are printed
        // and control returns so that the document is still saved. Only when failures are recorded
        // and nothing at all was written does it throw, which keeps generate_and_save() from
        // reaching save_document().
        const auto &failed = state.failed_subsections;
        if (failed.empty()) {
            host.print("\n✅ 모든 섹션 생성 완료");
            return;
        }
        std::vector<std::string> names;
        for (const auto &f : failed) names.push_back(f.section + "/" + f.subsection);
        host.print("\n⚠️ 하위섹션 " + std::to_string(failed.size()) + "개 생성 실패: " + joined(names));
        if (state.written_subsections == 0)
            throw common::RuntimeError("생성된 하위섹션이 없습니다 (" + std::to_string(failed.size()) +
                                       "개 모두 실패)");
    }

    // Must run before any group, as both paths pass `context` to the host. `generated` is placed
    // in it while still empty; the groups then add to `generated` alone and do not put it into the
    // context again.
    void make_context() {
        context = host.new_map();
        generated = host.new_map();
        host.set_item(context, host.text("business_info"), state.business_info);
        host.set_item(context, host.text("executive_summary"), host.text(args.executive_summary));
        host.set_item(context, host.text("generated_sections"), generated);
        host.set_item(context, host.text("user_global_prompt"), host.text(state.user_global_prompt));
        host.log(LogLevel::debug, "Context dictionary created for prompt formatting. Checking types:");
        for (const auto &[key, value] : host.items(context)) {
            const std::string k = host.text_of(key);
            host.log(LogLevel::debug, "  - context['" + k + "']: type=" + kind_name(host, value));
            // Only one level of nesting is listed; a map found inside a map is marked "contains
            // dict" and not opened.
            if (!host.is_map(value)) continue;
            for (const auto &[inner, inner_value] : host.items(value))
                host.log(LogLevel::debug, "    - context['" + k + "']['" + host.text_of(inner) +
                                              "']: type=" + kind_name(host, inner_value) +
                                              (host.is_map(inner_value) ? " contains dict" : ""));
        }
    }

    // Every template section but "_metadata", in template order, as one group.
    std::vector<std::vector<HostRef>> sequential_plan() {
        // Keeping all sections in one group means the group progress points are sent once for the
        // whole job, and a template with only "_metadata" still yields one group, an empty one.
        std::vector<HostRef> all;
        for (const auto &[key, value] : host.items(templates))
            if (host.text_of(key) != "_metadata") all.push_back(key);
        return {all};
    }

    // The plan of the dependency analysis: groups of sections that do not
    // read each other, in the order they run.
    std::vector<std::vector<HostRef>> dependency_plan() {
        // Nothing is caught here: a failure of the analysis goes up to run(), which falls back to
        // sequential_plan().
        std::vector<std::vector<HostRef>> plan = host.independent_groups(templates);
        host.log(LogLevel::info, "📊 " + std::to_string(plan.size()) + "개의 독립 섹션 그룹 식별");
        for (size_t i = 0; i < plan.size(); ++i) {
            std::vector<std::string> names;
            for (const HostRef &s : plan[i]) names.push_back(host.text_of(s));
            host.log(LogLevel::info, "  그룹 " + std::to_string(i + 1) + ": " + joined(names));
        }
        return plan;
    }

    std::string order_text(const HostRef &orders, const std::string &key) {
        if (!host.is_map(orders) || !host.contains(orders, key.c_str())) return "00";
        return host.text_of(host.get(orders, key.c_str()));
    }

    // A subsection's newest content file taken as its cached entry. False
    // when there is none or it cannot be used: the subsection is then
    // generated, so a broken file never drops it from every later report.
    bool take_cached(const HostRef &section, const HostRef &subsection, const std::string &prefix,
                     const std::vector<std::string> &names) {
        // Returns true only after the entry is stored, added to `generated` and counted, so the
        // caller can drop the subsection from its work list. Every false, whether from a check or
        // from a logged exception, sends the subsection to generation instead.
        const std::string sec = host.text_of(section), sub = host.text_of(subsection);
        return log_and_go_on(
            host, {"캐시 파일 읽기 실패: "},
            [&] {
                const std::string file = cache::newest_content_file(names, prefix);
                if (file.empty()) return false;
                const std::string path = common::paths::join(state.cache_dir, file);
                // The names come from a listing made before the group's lookups began, so the file
                // may be gone by now; that is an ordinary miss and not worth an error line.
                if (!common::paths::exists(path)) return false;
                common::Value data = common::loads(plancraft::read_utf8_text(path));
                // An entry must be a non-empty object with a "content" key; anything else that
                // parses, a bare list for example, is refused without a log line.
                if (!data.is_object() || data.empty() || !data.contains("content")) return false;
                HostRef content = host.from_value(data["content"]);
                host.set_item(section_map(section), subsection, host.from_value(data));
                host.set_item(generated, host.text(sec + "_" + sub), content);
                host.log(LogLevel::info, "  └ " + sub + " - 캐시 사용");
                ++state.written_subsections;
                return true;
            },
            [](const std::string &) { return false; });
    }

    // MAX_CONCURRENT_SECTIONS (default 3), read for every group. A value a
    // semaphore cannot use ends the job: 0 permits would wait for ever.
    static int64_t max_concurrent() {
        // The minimum is checked here, but the value is used as run_group()'s limit. "3" gives 3,
        // while "0" and "-1" raise ValueError, which parallel_group() does not catch.
        const std::string raw = common::env::get_or("MAX_CONCURRENT_SECTIONS", "3");
        int64_t n = common::text::parse_int(raw);
        if (n < 1) throw common::ValueError("MAX_CONCURRENT_SECTIONS must be at least 1, not " + raw);
        return n;
    }

    // Handles a group in three passes: fill what the cache can supply and list the rest as work,
    // run that work side by side, then store the outcomes one by one in work order. Nothing is
    // written to `generated` here while run_group() is under way, so the runs of a group are not
    // fed each other's content by this method.
    void parallel_group(const std::vector<HostRef> &group, int group_idx, int total_groups) {
        struct Work {
            HostRef section, subsection, tmpl;
        };
        std::vector<Work> work;
        std::vector<std::string> names;
        // Listed once for the whole group, so all lookups below search the same set of names and
        // the folder is not read again for each subsection.
        try {
            names = cache::list_folder(state.cache_dir);
        } catch (const common::OSError &) {
            // A folder that cannot be listed holds nothing to reuse.
        }
        const bool use_cache = host.truthy(args.use_cache);
        HostRef section_orders = host.section_order(), subsection_orders = host.subsection_order();
        for (const HostRef &section : group) {
            const std::string sec = host.text_of(section);
            if (!host.contains(templates, sec.c_str())) continue;
            HostRef subsections = host.get(templates, sec.c_str());
            if (!host.is_map(subsections)) continue;
            // A section without its own order map gets none, and order_text() then gives "00" for
            // each of its subsections.
            HostRef own_orders = host.is_map(subsection_orders) && host.contains(subsection_orders, sec.c_str())
                                     ? host.get(subsection_orders, sec.c_str())
                                     : host.none();
            for (const auto &[subsection, tmpl] : host.items(subsections)) {
                const std::string sub = host.text_of(subsection);
                const std::string prefix =
                    cache::artifact_prefix(order_text(section_orders, sec), order_text(own_orders, sub),
                                           host.sanitize_filename(section), host.sanitize_filename(subsection));
                // The use_cache test comes first because take_cached() stores and counts what it
                // finds; with the cache off it must not be called at all.
                if (use_cache && take_cached(section, subsection, prefix, names)) continue;
                work.push_back({section, subsection, tmpl});
            }
        }

        // Built one for one from `work`, so position i means the same subsection in work, runs and
        // the outcomes read further down; filtering or sorting only one of them would attach
        // results to the wrong subsection.
        std::vector<GroupRun> runs;
        const int count = static_cast<int>(work.size());
        for (int i = 0; i < count; ++i) {
            const Work &w = work[static_cast<size_t>(i)];
            runs.push_back({w.section, w.subsection, w.tmpl, parallel_percent(group_idx, total_groups, i, count)});
        }
        // Read even when the cache supplied everything and there is nothing to run, so an unusable
        // setting ends the job in that case too.
        const int64_t limit = max_concurrent();
        std::vector<RunOutcome> outcomes;
        // Two levels of failure are kept apart: an exception from the group call as a whole is
        // logged and rethrown, which ends the job, while the failure of a single run comes back in
        // its outcome and is handled in the loop below. With no runs, outcomes stays empty, and
        // the loop over the equally empty work does not touch it.
        if (!runs.empty())
            outcomes = log_and_go_on(
                host, {"그룹 " + std::to_string(group_idx) + " 병렬 처리 실패: ", true},
                [&] { return host.run_group(runs, context, state.cache_paths, callback(), group_idx, limit); },
                [](const std::string &) -> std::vector<RunOutcome> { throw; });

        for (size_t i = 0; i < work.size(); ++i) {
            const Work &w = work[i];
            const std::string sec = host.text_of(w.section), sub = host.text_of(w.subsection);
            // A subsection that already has an entry by now keeps it, and is neither counted nor
            // saved a second time here.
            if (host.contains(state.sections, sec.c_str()) &&
                host.contains(host.get(state.sections, sec.c_str()), sub.c_str()))
                continue;
            // The checked access throws if the host returned fewer outcomes than runs, instead of
            // reading past the end.
            const RunOutcome &outcome = outcomes.at(i);
            if (outcome.error) {
                host.log(LogLevel::error, "섹션 " + sec + "/" + sub + " 실패: " + *outcome.error);
                // The error is turned into an ordinary result with content and an empty path list,
                // so the subsection keeps its place in state.sections, with the reason as its
                // text, and note_failure() can read it like any other failed result.
                HostRef failed = detail({{"content", host.text("[생성 실패: " + *outcome.error + "]")},
                                         {"visualization_paths", host.new_list({})}});
                host.set_item(section_map(w.section), w.subsection, failed);
                note_failure(sec, sub, failed);
                continue;
            }
            host.set_item(section_map(w.section), w.subsection, outcome.result);
            // As on the sequential path: a failed run is reported, never cached.
            if (host.is_failure_result(outcome.result)) {
                note_failure(sec, sub, outcome.result);
                continue;
            }
            ++state.written_subsections;
            HostRef content =
                host.contains(outcome.result, "content") ? host.get(outcome.result, "content") : host.text("");
            host.set_item(generated, host.text(sec + "_" + sub), content);
            // Failing to save is only logged: the result is already in state.sections, so this
            // job's document has it, and what is lost is the chance to reuse it from the cache
            // later.
            if (!host.save_section_data(outcome.result, w.section, w.subsection, state.cache_paths))
                host.log(LogLevel::error, "섹션 데이터 저장 실패: " + sec + "/" + sub);
        }
    }

    // Drives the stage: prepare the context, choose a plan, report what the cache will supply, run
    // the groups in order and close with the failure check. The context and templates must be set
    // first, since planning and both group methods read them.
    void run() {
        host.print("\n📝 섹션 생성 시작...");
        progress.stage("섹션 생성 시작...", 30);
        state.sections = host.new_map();
        templates = host.templates();
        make_context();

        const bool partial = state.modification_mode == "partial";
        // Off unless the variable is "true" in any letter case; "1" or "yes" leave it off.
        bool enable_parallel =
            common::text::lower(common::env::get_or("ENABLE_PARALLEL_PROCESSING", "false")) == "true";
        std::vector<std::vector<HostRef>> plan;
        if (enable_parallel && !partial) {
            plan = log_and_go_on(
                host, {"의존성 분석 실패, 순차 처리로 폴백: ", true}, [&] { return dependency_plan(); },
                [&](const std::string &) {
                    // The fallback plan is a single group of all sections, and the choice in the
                    // group loop looks at this flag and the group size. Left true, it would send
                    // sections with possible dependencies through parallel_group() together.
                    enable_parallel = false;
                    return sequential_plan();
                });
        } else {
            // Partial mode takes this branch even when parallel processing is switched on, because
            // only the sequential path can keep existing sections.
            host.log(LogLevel::info, partial ? "부분 수정 모드: 순차 처리 사용" : "병렬 처리 비활성화: 순차 처리 사용");
            plan = sequential_plan();
        }
        report_cached_sections(plan, enable_parallel && !partial);

        state.sections = host.new_map();
        const int total_groups = static_cast<int>(plan.size());
        // Groups are numbered from 1 for the log, the progress points and the percentages, hence
        // the g - 1 when indexing the plan. They run one after another, so a later group can use
        // content that earlier groups put in `generated`.
        for (int g = 1; g <= total_groups; ++g) {
            host.stop_if_cancelled();
            const auto &group = plan[static_cast<size_t>(g - 1)];
            std::vector<std::string> names;
            for (const HostRef &s : group) names.push_back(host.text_of(s));
            const std::string group_name = "그룹 " + std::to_string(g);
            HostRef group_list = host.new_list(group);
            host.log(LogLevel::info, "\n🔷 " + group_name + " 처리 시작: " + joined(names));
            progress.guarded_detail(IGNORED, [&] {
                return DetailPoint{group_name + " (" + joined(names) + ") 처리 중...",
                                   group_start_percent(g, total_groups), "group_" + std::to_string(g),
                                   detail({{"status", host.text("group_started")},
                                           {"sections", group_list},
                                           {"group_index", host.integer(g)}})};
            });
            // The flag may still be true in partial mode, as it is cleared only when the analysis
            // fails, so partial is tested again. A group with a single section goes to the
            // sequential path, where its subsections run in order and the cache is not read.
            if (enable_parallel && group.size() > 1 && !partial)
                parallel_group(group, g, total_groups);
            else
                sequential_group(group, g);
            progress.guarded_detail(IGNORED, [&] {
                return DetailPoint{group_name + " 완료", group_end_percent(g, total_groups),
                                   "group_" + std::to_string(g),
                                   detail({{"status", host.text("group_completed")},
                                           {"group_index", host.integer(g)},
                                           {"section_count", host.integer(static_cast<int64_t>(group.size()))}})};
            });
        }
        // Called after the last group, when the failure list and the written count are final.
        report_generation_end();
    }
};

}  // namespace

// run() has to return normally before the document is made: if it throws, on cancellation or when
// nothing usable was written, save_document() is not reached and the exception goes to
// create_business_plan(), which still calls finish_job().
void generate_and_save(JobHost &host, const JobArgs &args, Progress &progress, JobState &state) {
    Generation generation{host, args, progress, state, {}, {}, {}};
    generation.run();
    save_document(host, args, progress, state);
}

}  // namespace plancraft::pipeline
