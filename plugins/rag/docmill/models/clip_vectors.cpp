/*
 * Turns a text description or an image file into a unit-length vector, using the CLIP model that
 * the host's ports hand over. Both entry points pass their work as a lambda to one shared wrapper,
 * which answers a std::exception with the reports and an empty result. Each call fetches the
 * bundle anew and checks its state before touching the pair, which is filled only when READY.
 * Tokenizing or image preprocessing comes next, then the tower, then the scaling.
 */
#include "plugins/rag/docmill/models/clip_vectors.hpp"

#include <cmath>

#include "common/errors.hpp"
#include "common/image_reader.hpp"
#include "plugins/rag/docmill/models/parallel.hpp"

namespace docmill::models {
namespace {

std::vector<double> unit_length(const std::vector<float> &v) {
    double sum = 0.0;
    for (float x : v) sum += static_cast<double>(x) * x;
    const double norm = std::sqrt(sum);
    std::vector<double> out(v.size());
    // Each quotient is rounded to float and then widened, so the doubles hold float32 values: {3,
    // 4} has norm 5 and gives 0.6f and 0.8f.
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<float>(static_cast<double>(v[i]) / norm);
    return out;
}

template <class Body>
std::optional<std::vector<double>> guarded(bool text_op, const std::string &subject, ClipVectorPorts &ports,
                                           Body &&body) {
    try {
        return body();
    } catch (const std::exception &e) {
        const std::string text = ports.text_of(e), kind = ports.kind_of(e);
        ports.error(std::string(text_op ? "이미지 임베딩 생성 실패: " : "이미지 파일 임베딩 생성 실패: ") + text);
        const std::string where = text_op ? "create_image_embedding" : "create_image_file_embedding";
        const common::Value record = vector_failure_record(text_op, subject, kind, text, ports.stack_of(e, where));
        // The inner handler keeps a failed database write from replacing the first failure; the
        // caller still gets nullopt.
        try {
            ports.log_to_db(record);
        } catch (const std::exception &le) {
            ports.error("Failed to log to database: " + ports.text_of(le));
        }
        return std::nullopt;
    }
}

}  // namespace

int ClipVectorPorts::threads() { return available_cores(); }

std::optional<std::vector<double>> image_text_vector(const std::string &description, ClipVectorPorts &ports) {
    return guarded(true, description, ports, [&]() -> std::optional<std::vector<double>> {
        const FetchedBundle b = ports.fetch_bundle();
        // No model: the getter has reported why.
        if (b.state == FetchedBundle::State::NONE) return std::nullopt;
        if (b.state == FetchedBundle::State::INCOMPLETE) {
            ports.error("CLIP 모델 또는 프로세서를 찾을 수 없습니다.");
            return std::nullopt;
        }
        return unit_length(b.pair.model->text_features(b.pair.processor->tokenize(description), ports.threads()));
    });
}

std::optional<std::vector<double>> image_file_vector(const std::string &path, ClipVectorPorts &ports) {
    return guarded(false, path, ports, [&]() -> std::optional<std::vector<double>> {
        const FetchedBundle b = ports.fetch_bundle();
        if (b.state == FetchedBundle::State::NONE) {
            ports.error("이미지 임베딩 모델이 로드되지 않았습니다");
            return std::nullopt;
        }
        // Thrown rather than reported here, so that guarded writes both the console line and the
        // database record.
        if (b.state == FetchedBundle::State::INCOMPLETE)
            throw common::TypeError("the image model bundle holds no model or processor");
        const common::image::RgbImage image = common::image::read_rgb(path);
        return unit_length(b.pair.model->image_features(b.pair.processor->preprocess(image), ports.threads()));
    });
}

}  // namespace docmill::models
