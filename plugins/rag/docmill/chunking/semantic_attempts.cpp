/*
 * Turns a whole text into chunk records by asking a chunking service and, when that gives no
 * chunks, splitting with an embedding model. Both attempts reach the service, settings, models and
 * splitter through the ports, with a default where a port is empty. An attempt that finds no
 * chunks or meets a std::exception logs the reason and returns nullopt, so the caller can go on to
 * its next method. The first attempt borrows the shared model; the second builds one from the
 * settings and the device choice.
 */
#include "plugins/rag/docmill/chunking/semantic_attempts.hpp"

#include <stdexcept>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/chunking/semantic_chunker.hpp"
#include "plugins/rag/docmill/models/parallel.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill::chunking {

namespace {

ServiceAnswer exchange(const SemanticPorts &ports, const std::string &text) {
    return ports.exchange ? ports.exchange(text) : post_semantic_chunk(text);
}

common::Value settings_of(const SemanticPorts &ports) { return ports.settings ? ports.settings() : get_rag_settings(); }

// settings.get(key, fallback) on a fresh settings map.
common::Value setting(const SemanticPorts &ports, const char *key, common::Value fallback) {
    // A key that is present with a null value returns that null, not the fallback: a null
    // force_cpu then counts as false, while a null model name ends step B of the second attempt
    // with a TypeError.
    common::Value s = settings_of(ports);
    if (!s.is_object()) return fallback;
    auto it = s.find(key);
    return it == s.end() ? fallback : *it;
}

// Records of the second attempt: every chunk as it came, page 1 of 1.
std::vector<ChunkRecord> whole_records(std::vector<std::string> chunks) {
    // Blank chunks and outer white space are kept, and no metadata is set, so these records lack
    // the key that the first attempt's records carry.
    std::vector<ChunkRecord> records;
    records.reserve(chunks.size());
    for (auto &c : chunks) {
        ChunkRecord r;
        r.text = std::move(c);
        records.push_back(std::move(r));
    }
    return records;
}

std::vector<std::string> split_with(const SemanticPorts &ports, std::shared_ptr<const Embeddings> model,
                                    const std::string &text) {
    // The default splitter throws on a null model; both callers run this inside a try block, so
    // that ends as a failed attempt.
    if (ports.split) return ports.split(std::move(model), text);
    SemanticChunker splitter(std::move(model));
    return splitter.split_text(text);
}

}  // namespace

EmbedderEmbeddings::EmbedderEmbeddings(std::shared_ptr<const models::SentenceEmbedder> model, int threads)
    : model_(std::move(model)), threads_(threads < 1 ? 1 : threads) {}

std::vector<std::vector<float>> EmbedderEmbeddings::embed_documents(const std::vector<std::string> &texts) const {
    return model_->embed(texts, threads_);
}

// An unset variable differs from "1" and so does not rule out the GPU: (true, false, nullopt)
// gives cuda, (true, false, "1") gives cpu.
std::string semantic_device(bool cuda_available, bool force_cpu, const std::optional<std::string> &main_process) {
    return cuda_available && !force_cpu && main_process != "1" ? "cuda" : "cpu";
}

std::optional<std::vector<ChunkRecord>> semantic_first_attempt(const std::string &text, const SemanticPorts &ports) {
    try {
        std::vector<std::string> chunks;
        ServiceAnswer answer = exchange(ports, text);
        // A malformed chunk list makes answer_chunks throw, which skips the local model too, since
        // the catch below returns nullopt at once.
        if (answer.result && answer_has_chunks(*answer.result)) chunks = answer_chunks(*answer.result);
        // The local model only when the service answered without chunks; a
        // failed exchange has left this block already.
        if (chunks.empty()) {
            std::shared_ptr<const Embeddings> model = ports.shared_model ? ports.shared_model() : nullptr;
            if (!model)
                logger().error("시맨틱 모델 초기화 실패 - 기본 청킹으로 폴백합니다.");
            else
                chunks = split_with(ports, std::move(model), text);
        }
        if (chunks.empty()) {
            logger().info("시맨틱 청킹이 실패했습니다. 기본 청킹 방식으로 전환합니다.");
            return std::nullopt;
        }
        logger().info("시맨틱 청킹으로 " + std::to_string(chunks.size()) + "개의 청크를 생성했습니다.");
        // The text is not made of pages here, so the page mapping is empty and
        // every chunk lands on page 1 of 1 with an empty metadata map.
        std::vector<ChunkRecord> records;
        for (const auto &chunk : chunks) {
            // strip yields a view into chunk, so the record takes its own copy. Blank chunks are
            // dropped after the count was logged, so the log may name more chunks than there are
            // records.
            std::string_view trimmed = common::text::strip(chunk);
            if (trimmed.empty()) continue;
            ChunkRecord r;
            r.text = std::string(trimmed);
            r.metadata = common::Value::object();
            records.push_back(std::move(r));
        }
        return records;
    } catch (const std::exception &e) {
        logger().info(std::string("시맨틱 청킹 중 오류 발생: ") + e.what() + ", 기본 청킹 방식으로 전환합니다.");
        return std::nullopt;
    }
}

// Steps A and B have separate try blocks, so a service failure in A still leaves B to run; nullopt
// comes back only after B has failed or found no chunks too.
std::optional<std::vector<ChunkRecord>> semantic_second_attempt(const std::string &text, const SemanticPorts &ports) {
    // A: the service once more.
    try {
        ServiceAnswer answer = exchange(ports, text);
        if (answer.status == 200 && answer.result) {
            const common::Value &result = *answer.result;
            if (answer_has_chunks(result)) return whole_records(answer_chunks(result));
            // Reached with status 200 when success is false or chunks is missing or empty. The
            // error value may be absent or something other than text, hence py_str.
            auto error = result.find("error");
            const std::string why = error == result.end() ? std::string("알 수 없는 오류") : common::py_str(*error);
            logger().info("시맨틱 청킹 실패: " + why + ", 기존 방식으로 전환합니다.");
        } else {
            logger().info("시맨틱 청킹 API 호출 실패: " + std::to_string(answer.status) +
                          ", 기존 방식으로 전환합니다.");
        }
    } catch (const std::exception &e) {
        logger().info(std::string("시맨틱 청킹 중 오류 발생: ") + e.what() + ", 기존 방식으로 전환합니다.");
    }

    // B: a model of this pass's own.
    try {
        logger().info("기존 SemanticChunker를 사용하여 시맨틱 청킹을 시도합니다.");
        const std::optional<std::string> main_process =
            ports.env ? ports.env("MORVO_MAIN_PROCESS") : common::env::get("MORVO_MAIN_PROCESS");
        const bool force_cpu = common::truthy(setting(ports, "force_cpu", false));
        const models::RuntimeSeams seams = ports.seams ? ports.seams() : models::runtime_seams();
        // A missing probe ends step B through its catch before a model is built, even where the
        // CPU would have been chosen.
        if (!seams.probe_loadable) throw std::runtime_error("GPU probe is not available");
        // An empty cuda_available counts as no GPU, since calling an empty std::function would
        // throw.
        const bool cuda = seams.cuda_available && seams.cuda_available();

        common::Value model_id = setting(ports, "semantic_chunker_model", DEFAULT_SEMANTIC_MODEL);
        if (!model_id.is_string())
            throw common::TypeError("semantic_chunker_model must be str, not " + common::py_repr(model_id));
        if (!seams.runtime_loadable) throw std::runtime_error("sentence-embedding runtime is not available");
        models::ConstructionParams params;
        params.source = model_id.get<std::string>();
        params.device = semantic_device(cuda, force_cpu, main_process);
        params.normalize = true;
        params.cache_folder = ports.cache_dir ? ports.cache_dir() : common::paths::expanduser("~/.morvo/models");
        // Moved into split_with below, so this method keeps no reference to the model once the
        // splitting is done.
        std::shared_ptr<const Embeddings> model;
        if (ports.construct)
            model = ports.construct(params);
        else
            model = std::make_shared<EmbedderEmbeddings>(models::construct_model(params), models::available_cores());

        std::vector<std::string> chunks = split_with(ports, std::move(model), text);
        if (!chunks.empty()) {
            logger().info("기존 방식으로 " + std::to_string(chunks.size()) + "개의 청크를 생성했습니다.");
            return whole_records(std::move(chunks));
        }
        logger().info("기존 방식의 시맨틱 청킹도 실패했습니다. 기본 청킹 방식으로 전환합니다.");
    } catch (const std::exception &e) {
        logger().info(std::string("기존 시맨틱 청킹 중 오류 발생: ") + e.what() + ", 기본 청킹 방식으로 전환합니다.");
    }
    return std::nullopt;
}

}  // namespace docmill::chunking
