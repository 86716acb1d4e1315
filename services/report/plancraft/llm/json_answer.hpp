// Turning a language model's answer text into the JSON value a generation
// step asked for, and finding the last complete JSON object in a reasoning
// model's answer. Plain C++: the log lines go to a sink the caller supplies,
// so the work runs without the GIL and the lines reach the logger afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "services/report/plancraft/base/log_level.hpp"

namespace plancraft::llm {

using plancraft::LogLevel;
using plancraft::LogSink;

// The cleaning, parsing, shaping and schema checks of one answer, with the
// retries on a narrowed text. `schema` may be null (or an empty map: no schema
// steps). Failures are common::ValueError; all but the depth refusal of this
// very call begin "JSON 응답 처리 실패: ". Answers nested past the common JSON
// depth limit count as parse failures.
common::Value process_json_response(std::string_view result, const common::Value *schema, int64_t depth,
                                    const LogSink &log);

// The last stretch from a "{" to its brace-counted "}" that parses as JSON,
// character for character; nullopt when none does.
std::optional<std::string> extract_last_json_object(std::string_view text);

// The cleaning steps on their own, exposed for tests: keyword lines removed,
// lines before the first "{" filtered, runs of blank lines collapsed.
std::string remove_keyword_lines(std::string_view text);
std::string filter_leading_lines(std::string_view text);
std::string collapse_blank_lines(std::string_view text);
// re.sub("```(?:json)?\n(.*?)\n```", r"\1", text, flags=re.S): each fenced
// block gives way to its body.
std::string remove_code_fences(std::string_view text);

}  // namespace plancraft::llm
