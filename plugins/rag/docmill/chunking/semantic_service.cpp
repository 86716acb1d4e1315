/*
 * Sends a text to the chunking service as JSON and checks the reply in stages. post_semantic_chunk
 * makes the request and parses a status-200 body, answer_has_chunks decides whether that answer is
 * usable, and answer_chunks takes the texts out of an accepted one. The address and total time-out
 * can be overridden for the whole process; one mutex guards both, and they are read anew for each
 * request.
 */
#include "plugins/rag/docmill/chunking/semantic_service.hpp"

#include <mutex>

#include "common/errors.hpp"
#include "common/http/http_client.hpp"

namespace docmill::chunking {

namespace {
std::mutex g_url_mutex;
std::string g_url;      // empty: the fixed address
long g_timeout_ms = 0;  // 0: the fixed time-out

long total_timeout_ms() {
    std::lock_guard<std::mutex> lk(g_url_mutex);
    return g_timeout_ms > 0 ? g_timeout_ms : SEMANTIC_CHUNK_TIMEOUT_MS;
}
}  // namespace

void set_semantic_chunk_url(std::string url, long timeout_ms) {
    std::lock_guard<std::mutex> lk(g_url_mutex);
    g_url = std::move(url);
    g_timeout_ms = timeout_ms;
}

std::string semantic_chunk_url() {
    std::lock_guard<std::mutex> lk(g_url_mutex);
    return g_url.empty() ? std::string(SEMANTIC_CHUNK_URL) : g_url;
}

ServiceAnswer post_semantic_chunk(const std::string &text) {
    common::http::Request req;
    req.method = "POST";
    req.url = semantic_chunk_url();
    req.headers.emplace_back("Content-Type", "application/json");
    common::Value body = common::Value::object();
    body["text"] = text;
    req.body = common::dumps(body);
    req.connect_timeout_ms = SEMANTIC_CHUNK_CONNECT_TIMEOUT_MS;
    req.total_timeout_ms = total_timeout_ms();

    common::http::Response resp = common::http::fetch(req);
    ServiceAnswer answer;
    answer.status = resp.status;
    // Other statuses return before parsing, so an error body that is not JSON cannot throw here
    // and the caller still gets the status to log.
    if (resp.status != 200) return answer;
    common::Value parsed = common::loads(resp.body);
    if (!parsed.is_object())
        throw common::ValueError("the semantic-chunk answer is not a JSON object: " + std::string(parsed.type_name()));
    answer.result = std::move(parsed);
    return answer;
}

bool answer_has_chunks(const common::Value &result) {
    auto success = result.find("success");
    if (success == result.end() || !common::truthy(*success)) return false;
    // An answer with success true and an empty chunks list is refused. A non-empty value that is
    // not a list passes here and is rejected by answer_chunks.
    auto chunks = result.find("chunks");
    return chunks != result.end() && common::truthy(*chunks);
}

std::vector<std::string> answer_chunks(const common::Value &result) {
    // Call this only after answer_has_chunks, since the key must be present. One element that is
    // not text rejects the whole answer.
    const common::Value &chunks = result.at("chunks");
    if (!chunks.is_array())
        throw common::TypeError("chunks of the semantic-chunk answer must be a list, not " +
                                std::string(chunks.type_name()));
    std::vector<std::string> out;
    out.reserve(chunks.size());
    for (const auto &c : chunks) {
        if (!c.is_string())
            throw common::TypeError("a chunk of the semantic-chunk answer must be str, not " +
                                    std::string(c.type_name()));
        out.push_back(c.get<std::string>());
    }
    return out;
}

}  // namespace docmill::chunking
