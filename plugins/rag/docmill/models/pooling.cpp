/*
 * Reduces each span's token rows to one vector, appending the chosen modes in a fixed order and,
 * if asked, scaling the joined vector as a whole to unit length.
 */
#include "plugins/rag/docmill/models/pooling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace docmill::models {

size_t pooled_dimension(const PoolingConfig &p, size_t hidden) {
    // The flags add as 0 or 1: cls and mean with hidden 384 give 768.
    return hidden * (static_cast<size_t>(p.cls) + p.mean + p.max + p.mean_sqrt_len);
}

std::vector<std::vector<float>> pool(const std::vector<float> &states, const std::vector<blocks::Span> &spans,
                                     size_t hidden, const PoolingConfig &pooling, bool normalize) {
    std::vector<std::vector<float>> out;
    out.reserve(spans.size());
    for (const auto &sp : spans) {
        std::vector<float> vec;
        vec.reserve(pooled_dimension(pooling, hidden));
        // Span offsets count rows, not floats, hence the factor hidden.
        const float *rows = states.data() + sp.offset * hidden;
        // Same order as sentence-transformers concatenates its modes.
        if (pooling.cls) vec.insert(vec.end(), rows, rows + hidden);
        if (pooling.max) {
            // Starts from lowest() because min() is the smallest positive normal float and would
            // hide a maximum that is negative.
            std::vector<float> m(hidden, std::numeric_limits<float>::lowest());
            for (size_t r = 0; r < sp.length; ++r)
                for (size_t h = 0; h < hidden; ++h) m[h] = std::max(m[h], rows[r * hidden + h]);
            vec.insert(vec.end(), m.begin(), m.end());
        }
        if (pooling.mean || pooling.mean_sqrt_len) {
            std::vector<double> sum(hidden, 0.0);
            for (size_t r = 0; r < sp.length; ++r)
                for (size_t h = 0; h < hidden; ++h) sum[h] += rows[r * hidden + h];
            // The floor of 1 avoids a division by zero for an empty span. With a sum of 8 over 4
            // tokens the mean is 2 and the other mode gives 8 / 2 = 4, which is the mean times √4.
            const double n = std::max<double>(1.0, static_cast<double>(sp.length));
            if (pooling.mean)
                for (size_t h = 0; h < hidden; ++h) vec.push_back(static_cast<float>(sum[h] / n));
            if (pooling.mean_sqrt_len)
                for (size_t h = 0; h < hidden; ++h) vec.push_back(static_cast<float>(sum[h] / std::sqrt(n)));
        }
        if (normalize) {
            double norm = 0.0;
            for (float f : vec) norm += static_cast<double>(f) * f;
            // The floor keeps an all-zero vector at zero instead of turning it into NaN.
            const double scale = 1.0 / std::max(std::sqrt(norm), 1e-12);
            for (float &f : vec) f = static_cast<float>(f * scale);
        }
        out.push_back(std::move(vec));
    }
    return out;
}

}  // namespace docmill::models
