// The report job's port over plain JSON values: what the final step and the
// analyses read, the progress calls it makes, the lines it logs and prints.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "services/report/plancraft/pipeline/job_port.hpp"
#include "tests/cpp/plancraft/json_host_values.hpp"

namespace plancraft_json {

// Stands in for the host of a report job, so that code under test can run with values kept in
// memory. A test fills the attributes and the analyses' answers first, since the getters look them
// up at the time of the call and throw when one is missing. Log lines, printed lines and progress
// calls go into vectors in the order they arrive, for the test to read afterwards. Cancellation
// and failure checks give fixed negative answers, and the operations outside this scope throw
// through one shared helper.
struct FakeJobHost final : JsonHostValues, plancraft::pipeline::JobHost {
    std::vector<std::pair<plancraft::LogLevel, std::string>> lines;
    std::vector<Value> calls;  // progress calls: [args..., detail?]
    // Keyed by the names the getters below look up, which need not match the method: usage_stats()
    // reads "usage_tracker". A missing key makes at() throw std::out_of_range.
    std::map<std::string, HostRef> attrs;
    // May stay empty; call_progress tests it before calling.
    std::function<void(const Value &)> on_progress;
    std::vector<std::string> printed;
    // The analyses' answers, where a test gives them.
    std::optional<Value> business_info, competitors;

    // Being [[noreturn]], it lets overrides with a result consist of this call alone, with no
    // return value to make up. The std::logic_error ends a test that strays into an operation it
    // has not prepared.
    [[noreturn]] static void unused() { throw std::logic_error("not used by these tests"); }

    void log(plancraft::LogLevel level, const std::string &line) override { lines.emplace_back(level, line); }
    void print(const std::string &line) override { printed.push_back(line); }
    // The exception is dropped here and leaves no entry in printed or lines.
    void print_trace(const std::exception_ptr &) override {}
    void stop_if_cancelled() override {}
    // With this fixed answer, an exception thrown during a test is never reported to the caller as
    // a cancellation.
    bool is_cancellation(const std::exception_ptr &) override { return false; }
    bool is_failure_result(const HostRef &) override { return false; }

    // ---- the generator: what the final step reads ----
    HostRef usage_stats() override { return attrs.at("usage_tracker"); }
    HostRef output_format() override { return attrs.at("output_format"); }
    HostRef project_hash() override { return attrs.at("project_hash"); }
    void set_identity(const std::string &, const std::string &, const std::string &) override { unused(); }
    void start_job_log(const std::string &, const std::string &, const std::string &) override { unused(); }
    void set_executive_summary(const HostRef &) override { unused(); }
    HostRef user_id() override { unused(); }
    // Answers false instead of throwing, so code may ask about the external sources without any
    // setup.
    bool uses_external_rag() override { return false; }
    bool uses_external_web() override { return false; }
    std::string base_cache_dir() override { unused(); }
    HostRef templates() override { unused(); }
    HostRef section_order() override { unused(); }
    HostRef subsection_order() override { unused(); }
    void set_outline(const HostRef &, const HostRef &, const HostRef &) override { unused(); }
    HostRef total_sections() override { unused(); }
    HostRef completed_sections() override { unused(); }
    void set_total_sections(int64_t) override { unused(); }
    void set_completed_sections(int64_t) override { unused(); }
    void set_output_dir(const HostRef &) override { unused(); }
    HostRef extract_user_global_prompt(const HostRef &) override { unused(); }
    HostRef initialize_cache_directories(const std::string &) override { unused(); }
    HostRef load_cached_data(const std::string &) override { unused(); }
    // value() throws std::bad_optional_access when the test set no answer, so an unprepared
    // analysis fails at the call instead of yielding an empty result.
    HostRef analyze_business_info(const HostRef &, const HostRef &) override { return make(business_info.value()); }
    HostRef analyze_competitors(const HostRef &) override { return make(competitors.value()); }
    HostRef process_section_with_context(const HostRef &, const HostRef &, const HostRef &, const HostRef &,
                                         const HostRef &, const HostRef &, int) override {
        unused();
    }
    bool save_section_data(const HostRef &, const HostRef &, const HostRef &, const HostRef &) override { unused(); }
    std::string sanitize_filename(const HostRef &) override { unused(); }
    void create_document(const HostRef &, const HostRef &, const HostRef &) override { unused(); }
    HostRef save(const std::string &) override { unused(); }
    Value generate_preview_images(const std::string &) override { unused(); }
    std::vector<plancraft::pipeline::RunOutcome> run_group(const std::vector<plancraft::pipeline::GroupRun> &,
                                                           const HostRef &, const HostRef &, const HostRef &, int,
                                                           int64_t) override {
        unused();
    }
    std::vector<std::vector<HostRef>> independent_groups(const HostRef &) override { unused(); }
    HostRef load_prompt_templates(const HostRef &, const HostRef &) override { unused(); }
    HostRef section_config(const HostRef &, const HostRef &) override { unused(); }
    HostRef parse_document(const std::string &) override { unused(); }
    HostRef parse_text_content(const std::string &) override { unused(); }
    std::string documents_root() override { unused(); }
    void call_progress(const HostRef &, const std::vector<HostRef> &args, bool detail) override {
        Value call = Value::array();
        for (const auto &a : args) call.push_back(of(a));
        // The flag always comes last, after however many arguments there were: two arguments and a
        // true detail are kept as [a, b, true].
        call.push_back(detail);
        calls.push_back(call);
        // Runs after the call is recorded, so the callback already finds it at the end of calls,
        // and it stays there even if the callback throws. Such an exception passes on to whoever
        // reported the progress.
        if (on_progress) on_progress(call);
    }
};

}  // namespace plancraft_json
