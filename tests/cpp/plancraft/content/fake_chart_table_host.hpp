// A generator double for the chart and table stages: host values are plain
// records, the model's answers are scripted, and the request steps run the
// real stages unless a test puts its own in.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/content/chart_table_host.hpp"
#include "services/report/plancraft/content/table_repair.hpp"
#include "services/report/plancraft/content/table_request.hpp"
#include "services/report/plancraft/content/table_schema.hpp"
#include "tests/cpp/plancraft/content/log_double.hpp"

namespace plancraft_test {

// The one HostValue type used here. It is final and value_of looks for exactly this type, so a ref
// that came from held reads back as the record put in.
struct HeldValue final : content::HostValue {
    explicit HeldValue(Value v) : value(std::move(v)) {}
    Value value;
};

inline content::HostRef held(Value v) { return std::make_shared<HeldValue>(std::move(v)); }

// A null ref and a HostValue of another type both read as JSON null instead of crashing. NONE is
// static so that the returned reference stays valid; in the other case the reference points into
// the object behind ref and must not outlive it.
inline const Value &value_of(const content::HostRef &ref) {
    static const Value NONE = nullptr;
    auto *h = dynamic_cast<const HeldValue *>(ref.get());
    return h ? h->value : NONE;
}

inline content::TextArg text_arg(const std::string &s) { return {held(s), s}; }

// The request steps unwrap their refs with value_of, run the real function with this object as
// host, and wrap the result with held. Only the model call is scripted.
struct FakeChartTableHost : content::ChartTableHost {
    // What the model answers, in order: a record, or an error to raise.
    struct Reply {
        // Must be filled unless raise or none is set, because call_ai_api dereferences it without
        // a check.
        std::optional<Value> answer;
        std::string error;
        bool none = false;
        bool raise = false;
    };
    // Used up from the front, one for each model call.
    std::vector<Reply> replies;
    std::vector<std::pair<Value, Value>> requests;  // (prompt, json_schema)
    std::vector<std::pair<LogLevel, std::string>> lines;
    int traces = 0;
    // Goes up on each get_table_data call, also when table_data replaces the real step.
    int table_requests = 0;
    // Replacements of the generator's steps.
    std::function<content::HostRef(const content::HostRef &, const content::HostRef &)> table_data;
    std::function<content::HostRef(const content::HostRef &)> converter;

    void log(LogLevel level, const std::string &line) override { lines.emplace_back(level, line); }
    void print_trace(const std::exception_ptr &) override { ++traces; }
    content::HostRef text(const std::string &utf8) override { return held(utf8); }
    content::HostRef record(const Value &value) override { return held(value); }
    Value read(const content::HostRef &value) override { return value_of(value); }
    // A null ref is false here, before any value is read; a held value follows the rules of
    // common::truthy.
    bool truthy(const content::HostRef &value) override { return value && common::truthy(value_of(value)); }

    content::HostRef call_ai_api(const content::HostRef &prompt, const content::HostRef &json_schema) override {
        // Recorded before the reply is looked up, so a call that finds no reply or raises still
        // shows in requests.
        requests.emplace_back(value_of(prompt), value_of(json_schema));
        if (replies.empty()) throw std::runtime_error("no reply scripted");
        Reply r = replies.front();
        // Removed before the error is raised, so a scripted failure uses up one reply and a retry
        // gets the next.
        replies.erase(replies.begin());
        if (r.raise) throw common::ValueError(r.error);
        if (r.none) return nullptr;
        return held(*r.answer);
    }
    content::HostRef build_schema_prompt(const content::HostRef &schema, const content::HostRef &text) override {
        return held(content::build_schema_prompt(value_of(schema), value_of(text).get<std::string>(), *this));
    }
    content::HostRef build_json_schema(const content::HostRef &schema) override {
        return held(content::build_json_schema_from_table_schema(value_of(schema), *this));
    }
    content::HostRef validate_table(const content::HostRef &answer, const content::HostRef &schema) override {
        return held(content::validate_table_against_schema(value_of(answer), value_of(schema)));
    }
    content::HostRef convert_nested(const content::HostRef &answer) override {
        if (converter) return converter(answer);
        auto table = content::convert_nested_to_table(value_of(answer), *this);
        // No table from the conversion becomes a null ref, not a held JSON null.
        return table ? held(*table) : nullptr;
    }
    content::HostRef get_table_data(const content::HostRef &section, const content::HostRef &text) override {
        ++table_requests;
        if (table_data) return table_data(section, text);
        return content::get_table_data(*this, {section, value_of(section).get<std::string>()},
                                       {text, value_of(text).get<std::string>()});
    }

    // The text is parsed while the script is set up. Neither helper sets none; a test that wants a
    // null ref as the answer pushes a Reply itself.
    void reply(const char *json) { replies.push_back({Value::parse(json), "", false, false}); }
    void fail(const std::string &message) { replies.push_back({std::nullopt, message, false, true}); }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto &l : lines) out.push_back(l.second);
        return out;
    }
};

}  // namespace plancraft_test
