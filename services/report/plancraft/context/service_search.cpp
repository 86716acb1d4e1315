/*
 * Runs the two service searches as JSON POST exchanges and reshapes the answers into small records
 * with fixed keys. Each search first asks whether the client is available, then does its remaining
 * work inside a shared guard that logs an exception and returns an empty list. Refusals by the
 * service, whether an HTTP status or an unsuccessful answer body, go to the client's request_error
 * instead. The document search needs two exchanges in order, since the embedding returned by the
 * first is part of the second request's body. Hits are cut to the wanted number before they are
 * mapped.
 */
#include "services/report/plancraft/context/service_search.hpp"

#include "common/errors.hpp"
#include "common/http/http_client.hpp"

namespace plancraft::context {

namespace {

std::string kind_of(const Value &v) {
    if (v.is_null()) return "NoneType";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number_float()) return "float";
    if (v.is_string()) return "str";
    if (v.is_array()) return "list";
    if (v.is_object()) return "dict";
    return "object";
}

// A map read the way `.get` reads it: anything else fails as Python's
// attribute lookup on it would.
const Value &as_map(const Value &v) {
    if (!v.is_object()) throw common::TypeError("'" + kind_of(v) + "' object has no attribute 'get'");
    return v;
}

// A null or a map under "results" fails here and so ends in the guard; only a missing key is
// replaced by an empty list in the callers.
const Value &as_list(const Value &v) {
    if (!v.is_array()) throw common::TypeError("'" + kind_of(v) + "' object is not a list of results");
    return v;
}

Value decoded(const HttpAnswer &answer) { return common::loads(answer.body); }

// The first `max_results` hits of `results`, each through `map_hit`; a hit
// that fails fails the whole list.
template <class MapHit>
std::vector<Value> kept_hits(const Value &results, int64_t max_results, MapHit map_hit) {
    const Value &hits = as_list(results);
    std::vector<Value> out;
    // Hits beyond the cut are not looked at, so a malformed one there does no harm.
    std::size_t end = slice_end(max_results, hits.size());
    for (std::size_t i = 0; i < end; ++i) out.push_back(map_hit(as_map(hits[i])));
    return out;
}

// The body may return early with {} after reporting a refusal itself; only exceptions are logged
// here, with the prefix naming the search.
template <class Body>
std::vector<Value> guarded(ServiceClient &client, const char *prefix, Body &&body) {
    try {
        return body();
    } catch (const common::CancelledError &) {
        // Cancellation is rethrown ahead of the general handler, so it isn't mistaken for a search
        // without hits.
        throw;
    } catch (const std::exception &e) {
        client.log(LogLevel::error, prefix + std::string(e.what()));
        return {};
    }
}

}  // namespace

HttpAnswer post_json(const std::string &url, const std::string &body, long timeout_ms) {
    common::http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    // Connecting may use up the whole allowance, but the total limit still bounds the exchange.
    request.connect_timeout_ms = timeout_ms;
    request.total_timeout_ms = timeout_ms;
    request.max_body_bytes = SEARCH_BODY_MAX;
    common::http::Response response = common::http::fetch(request);
    return {response.status, std::move(response.body)};
}

std::size_t slice_end(int64_t end, std::size_t size) {
    auto n = static_cast<int64_t>(size);
    // A negative end counts from the back, as in Python: of 5 items, -2 keeps 3 and -7 keeps 0. An
    // end of 9 is held to 5 below.
    if (end < 0) end = end + n < 0 ? 0 : end + n;
    return static_cast<std::size_t>(end < n ? end : n);
}

std::vector<Value> rag_search(ServiceClient &client, const RagRequest &request) {
    // The guard's own failure is the caller's, not a search result.
    if (!client.ensure_available()) return {};
    return guarded(client, "RAG 검색 중 오류: ", [&]() -> std::vector<Value> {
        // Read once, so both exchanges go to the same address even if the client's attribute
        // changes in between.
        std::string base = client.base_url();
        Value embed_body = Value::object();
        embed_body["text"] = request.query;
        HttpAnswer embed = post_json(base + "/embed", common::dumps(embed_body), 10000);
        // An error status is reported before the body is parsed, because an error page need not be
        // JSON.
        if (embed.status >= 400) {
            client.request_error("임베딩 생성", embed.status, nullptr);
            return {};
        }
        Value embed_answer = decoded(embed);
        const Value &embedded = as_map(embed_answer);
        const Value *success = common::member(embedded, "success");
        // A successful status is not enough: the answer must also carry a "success" value that
        // tests true.
        if (!success || !common::truthy(*success)) {
            client.request_error("임베딩 생성", std::nullopt, common::member(embedded, "error"));
            return {};
        }
        const Value *embedding = common::member(embedded, "embedding");
        // Thrown inside the guard, so a success answer without an embedding is logged and gives an
        // empty list.
        if (!embedding) throw common::KeyError("'embedding'");

        Value search_body = Value::object();
        search_body["embedding"] = *embedding;
        search_body["query"] = request.query;
        // The key is sent even without a user, as an explicit null. The result limit is not sent
        // at all; kept_hits applies it to the answer.
        search_body["user_id"] = request.user_id ? Value(*request.user_id) : Value(nullptr);
        search_body["ragSearchScope"] = request.rag_search_scope;
        HttpAnswer search = post_json(base + "/search", common::dumps(search_body), 15000);
        if (search.status >= 400) {
            client.request_error("문서 검색", search.status, nullptr);
            return {};
        }
        // Held as a copy: as_map returns a reference into the temporary from decoded, which is
        // gone after this statement, while the results pointer below must stay valid.
        Value answer = as_map(decoded(search));
        const Value *results = common::member(answer, "results");
        std::vector<Value> out =
            kept_hits(results ? *results : Value::array(), request.max_results, [](const Value &hit) {
                const Value *metadata = common::member(hit, "metadata");
                Value record = Value::object();
                // Missing metadata gives "Unknown", but metadata that is present and not a map,
                // null included, throws and fails the whole list.
                record["source"] =
                    metadata ? common::get_or(as_map(*metadata), "filename", "Unknown") : Value("Unknown");
                record["content"] = common::get_or(hit, "content", "");
                record["score"] = common::get_or(hit, "score", 0.0);
                return record;
            });
        client.log(LogLevel::debug, "📚 RAG 검색 완료: " + std::to_string(out.size()) + "개 결과");
        return out;
    });
}

std::vector<Value> web_service_search(ServiceClient &client, const std::string &query, int64_t max_results) {
    // Outside the guard, so an exception from the availability check reaches the caller.
    if (!client.ensure_available()) return {};
    return guarded(client, "웹 검색 중 오류: ", [&]() -> std::vector<Value> {
        Value body = Value::object();
        body["query"] = query;
        // The service is told the limit, and kept_hits still enforces it on the answer in case
        // more hits come back.
        body["max_results"] = max_results;
        body["engine"] = "auto";
        body["use_cache"] = true;
        HttpAnswer answer = post_json(client.base_url() + "/search", common::dumps(body), 30000);
        if (answer.status >= 400) {
            client.request_error("웹 검색", answer.status, nullptr);
            return {};
        }
        // Must outlive the mapping below, because data, success and results all point into it.
        Value decoded_answer = decoded(answer);
        const Value &data = as_map(decoded_answer);
        const Value *success = common::member(data, "success");
        if (!success || !common::truthy(*success)) {
            client.request_error("웹 검색", std::nullopt, common::member(data, "error"));
            return {};
        }
        const Value *results = common::member(data, "results");
        std::vector<Value> out = kept_hits(results ? *results : Value::array(), max_results, [](const Value &hit) {
            Value record = Value::object();
            record["title"] = common::get_or(hit, "title", "");
            // The service's "description" is stored under "snippet", the key the web contexts read
            // first.
            record["snippet"] = common::get_or(hit, "description", "");
            record["url"] = common::get_or(hit, "url", "");
            record["engine"] = common::get_or(hit, "engine", "auto");
            return record;
        });
        client.log(LogLevel::debug, "🌐 웹검색 완료: " + std::to_string(out.size()) + "개 결과");
        return out;
    });
}

}  // namespace plancraft::context
