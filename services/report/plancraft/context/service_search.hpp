// The searches of the report module's two service clients: the RAG service
// (embed, then search) and the web-search service (one search). Both run off
// the event loop over the client as they see it; once started, every failure
// of the service, the network or the answer ends in an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "services/report/plancraft/base/log_level.hpp"

namespace plancraft::context {

using common::Value;

// A service client (BaseServiceClient) as its searches see it; attributes are
// read at each call.
class ServiceClient {
  public:
    virtual ~ServiceClient() = default;
    // bool(self._ensure_available()): may re-probe the health endpoint.
    virtual bool ensure_available() = 0;
    // str(self.base_url)
    virtual std::string base_url() = 0;
    // self.logger.<level>(line)
    virtual void log(LogLevel level, const std::string &line) = 0;
    // self._handle_request_error(operation, status_code, error); `error` is
    // the answer's value as sent (null or absent: no value). A value of the
    // wrong kind is refused there with a TypeError.
    virtual void request_error(const std::string &operation, std::optional<long> status_code, const Value *error) = 0;
};

// One JSON POST and its answer, as the searches need it.
struct HttpAnswer {
    long status = 0;
    std::string body;
};
// POSTs `body` (JSON text) to `url` with a total time-out; throws on a refused
// connection, a time-out or an answer past the body cap.
HttpAnswer post_json(const std::string &url, const std::string &body, long timeout_ms);

// The largest answer body a search accepts.
inline constexpr std::size_t SEARCH_BODY_MAX = 8u << 20;

// The number of leading items that list[:end] keeps of `size` items.
std::size_t slice_end(int64_t end, std::size_t size);

struct RagRequest {
    std::string query;
    int64_t max_results = 5;
    std::optional<std::string> user_id;
    std::string rag_search_scope = "personal";
};

// RAGServiceClient.search: RagServiceResult maps ("source", "content", "score").
std::vector<Value> rag_search(ServiceClient &client, const RagRequest &request);

// WebSearchServiceClient.search: WebServiceResult maps ("title", "snippet",
// "url", "engine").
std::vector<Value> web_service_search(ServiceClient &client, const std::string &query, int64_t max_results);

}  // namespace plancraft::context
