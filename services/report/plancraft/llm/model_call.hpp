// call_ai_api as a stage: the provider and model chosen, one request sent
// through the report object's client, the call counted, the answer handed
// back as the client gave it (in JSON mode, through _process_json_response).
// Plain C++ over GatewayHost, the report object as this stage sees it;
// module/host_python.* implements it over the Python instance and the llm
// tests with fakes. Text crosses as UTF-8 with a lone surrogate in its
// three-byte form, so a prompt or an answer holding one is sent and counted
// as Python would (each surrogate one non-space character).
#pragma once

#include <optional>
#include <string>

#include "services/report/plancraft/base/host_value.hpp"
#include "services/report/plancraft/llm/gateway.hpp"
#include "services/report/plancraft/llm/usage_counts.hpp"

namespace plancraft::llm {

// The caller's arguments. The four host values reach the client unchanged.
struct GatewayCall {
    HostRef prompt;  // a SectionConfig, None or anything str() takes
    HostRef require_json, json_schema, system_message, max_retries;
    bool json_mode = false;  // bool(require_json)
    std::optional<std::string> provider, model;
};

// What the stage adds to the caller's arguments for the client.
struct ModelRequest {
    std::string prompt;  // the prompt text
    std::string provider, model;
    Sampling sampling;
    // The metadata's fixed fields; job_id and username are the object's.
    std::string request_type, source;
};

// The client's answer: the value itself, and the text the estimate counts
// (json.dumps(value, ensure_ascii=False) for a dict, else str(value)).
struct ModelAnswer {
    HostRef value;
    HostRef text;         // that text as a host value
    std::string counted;  // and as UTF-8
    bool is_map = false;
};

class GatewayHost {
  public:
    virtual ~GatewayHost() = default;
    // self.user_provider / self.user_model as text when set (true), else nullopt.
    virtual std::optional<std::string> user_provider() = 0;
    virtual std::optional<std::string> user_model() = 0;
    // The module's configuration (load_config(), read once per call) and
    // str() of its value for `key`; nullopt when it has no such key.
    virtual HostRef load_config() = 0;
    virtual std::optional<std::string> config_value(const HostRef &config, const std::string &key) = 0;
    // The prompt as the text sent: a SectionConfig's prompt field, "" for None,
    // str() of anything else.
    virtual std::string prompt_text(const HostRef &prompt) = 0;
    // self.document_llm_client.generate(prompt=, require_json=, json_schema=,
    // system_message=, max_retries=, provider=, model=, temperature=,
    // max_tokens=, metadata={"request_type", "job_id": self.job_id,
    // "username": self.user_id, "source"}), an unset attribute None.
    virtual ModelAnswer generate(const GatewayCall &call, const ModelRequest &request) = 0;
    // self.usage_tracker.track_usage(provider=, model=, prompt_tokens=, completion_tokens=)
    virtual void track_usage(const CallUsage &usage) = 0;
    // self._process_json_response(answer, json_schema)
    virtual HostRef process_json_response(const HostRef &answer, const HostRef &json_schema) = 0;
};

// One call: a failed request is not counted; an answer is counted before
// anything looks at it, so a JSON answer that fails to parse was still paid for.
HostRef call_ai_api(GatewayHost &host, const GatewayCall &call);

}  // namespace plancraft::llm
