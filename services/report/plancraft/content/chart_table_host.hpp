// The report generator as the chart and table requests see it: its logger,
// the stack-trace printer of a caught failure, the gateway, and the request
// steps that call one another through the generator (so a host or a test
// that replaced one on the instance is the one called). Host values travel
// as opaque references, so what the generator answers is handed back as the
// very object it was; `read` gives a value's record form when a stage must
// look inside. module/host_content_data.* implements it over the Python
// instance; the content tests with fakes.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "common/errors.hpp"
#include "common/json.hpp"
#include "services/report/plancraft/base/log_level.hpp"
#include "services/report/plancraft/cache/report_object.hpp"

namespace plancraft::content {

using plancraft::LogLevel;

// Host values are the report object's opaque references; an empty reference
// stands for nothing (None).
using cache::HostRef;
using cache::HostValue;

// A text argument: the host's own object and its text (UTF-8; lone
// surrogates in their three-byte form, as the adapters carry them).
struct TextArg {
    HostRef host;
    std::string text;
};

// Where the synchronous steps report: self.logger.<level>(line), and a
// caught failure's stack trace to standard error.
using ContentLog = plancraft::StageLog;

class ChartTableHost : public ContentLog {
  public:
    // Host values made from the stage's own texts and records.
    virtual HostRef text(const std::string &utf8) = 0;
    virtual HostRef record(const common::Value &value) = 0;
    // A host value's record form (integers of any size kept, lone surrogates
    // carried); fails as the conversion fails (a value JSON cannot hold, one
    // nested past common::NESTING_DEPTH_MAX). nullptr for nothing.
    virtual common::Value read(const HostRef &value) = 0;
    // bool(value); false for nothing.
    virtual bool truthy(const HostRef &value) = 0;

    // await self.call_ai_api(prompt=, require_json=True, json_schema=) on the
    // caller's loop. A cancellation of the waiting call leaves as
    // common::CancelledError or an interrupt; neither is an ordinary failure.
    virtual HostRef call_ai_api(const HostRef &prompt, const HostRef &json_schema) = 0;
    // self._build_schema_prompt(table_schema, content)
    virtual HostRef build_schema_prompt(const HostRef &table_schema, const HostRef &content) = 0;
    // self._build_json_schema_from_table_schema(table_schema)
    virtual HostRef build_json_schema(const HostRef &table_schema) = 0;
    // self._validate_table_against_schema(answer, table_schema)
    virtual HostRef validate_table(const HostRef &answer, const HostRef &table_schema) = 0;
    // self._convert_nested_to_table(answer)
    virtual HostRef convert_nested(const HostRef &answer) = 0;
    // await self.get_table_data(section_name, content) on the caller's loop
    virtual HostRef get_table_data(const HostRef &section_name, const HostRef &content) = 0;
};

}  // namespace plancraft::content
