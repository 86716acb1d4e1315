// Resident memory of loaded weights: a tensor the loader or the encoder copied
// leaves none of its pages of the weight file resident, and views read the
// same values after their pages were dropped. Measured on the file's own
// mapping in /proc/self/smaps, which only memory pressure could lower.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/errors.hpp"
#include "plugins/rag/docmill/models/bert_encoder.hpp"
#include "plugins/rag/docmill/models/safetensors.hpp"
#include "support.hpp"

namespace docmill::models {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Resident bytes of every mapping of `path` in this process.
size_t mapped_resident_bytes(const fs::path &path) {
    const std::string name = fs::canonical(path).string();
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    size_t kb = 0;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.empty()) continue;
        if (first.back() != ':') {  // a mapping's own line: range, perms, offset, dev, inode, path
            inside = line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0;
        } else if (inside && first == "Rss:") {
            size_t v = 0;
            fields >> v;
            kb += v;
        }
    }
    return kb * 1024;
}

// Pages the kernel may map around a fault (fault-around) beyond what was read.
constexpr size_t FAULT_AROUND = 64 << 10;

struct Named {
    std::string name, dtype;
    std::vector<int64_t> shape;
    std::vector<float> values;  // float32; stored as `dtype`
};

uint16_t to_half_bits(const std::string &dtype, float v) {
    // The test values are small integers, exact in both half formats.
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    if (dtype == "BF16") return static_cast<uint16_t>(bits >> 16);
    if (v == 0.0f) return static_cast<uint16_t>((bits >> 16) & 0x8000u);
    const uint32_t sign = (bits >> 16) & 0x8000u;
    const int32_t exp = static_cast<int32_t>((bits >> 23) & 0xff) - 127 + 15;
    return static_cast<uint16_t>(sign | static_cast<uint32_t>(exp) << 10 | (bits & 0x7fffffu) >> 13);
}

// A safetensors file whose data starts at a page boundary (`pad` more bytes
// shift it off by that much).
void write_weights(const fs::path &path, const std::vector<Named> &tensors, size_t pad = 0) {
    std::string header = "{", data;
    for (const Named &t : tensors) {
        const size_t begin = data.size();
        for (float v : t.values) {
            if (t.dtype == "F32") {
                data.append(reinterpret_cast<const char *>(&v), 4);
            } else {
                uint16_t h = to_half_bits(t.dtype, v);
                data.append(reinterpret_cast<const char *>(&h), 2);
            }
        }
        std::string shape;
        for (int64_t d : t.shape) shape += (shape.empty() ? "" : ",") + std::to_string(d);
        header += (header.size() > 1 ? "," : "") +
                  ("\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[" + shape + "],\"data_offsets\":[" +
                   std::to_string(begin) + "," + std::to_string(data.size()) + "]}");
    }
    header += "}";
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    header += std::string((page - (8 + header.size()) % page) % page + pad, ' ');
    std::string out(8, '\0');
    const uint64_t n = header.size();
    std::memcpy(out.data(), &n, 8);
    testing::write_file(path, out + header + data);
}

std::vector<float> pattern(size_t n, int seed) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>((i * 7 + seed) % 61) - 30);
    return v;
}

TEST(ResidentWeights, CopiedTensorsLeaveNoPagesAndViewsStayReadable) {
    TempDir dir;
    const size_t n = 1 << 18;  // 1 MB as float32
    struct Case {
        const char *dtype;
        size_t pad;  // 2 puts float32 data off its alignment, so it is copied
        bool copied;
    };
    for (const Case &c : std::vector<Case>{{"F32", 0, false}, {"F32", 2, true}, {"F16", 0, true}, {"BF16", 0, true}}) {
        SCOPED_TRACE(std::string(c.dtype) + " pad " + std::to_string(c.pad));
        const fs::path path = dir.path() / (std::string(c.dtype) + std::to_string(c.pad) + ".safetensors");
        const std::vector<float> values = pattern(n, 3);
        write_weights(path, {{"w", c.dtype, {static_cast<int64_t>(n)}, values}}, c.pad);
        auto f = SafetensorsFile::open(path.string());
        Tensor t = f->load("w", {static_cast<int64_t>(n)});
        if (!c.copied) {
            // A view: reading it makes its pages resident, release gives them back.
            float sum = 0;
            for (size_t i = 0; i < n; ++i) sum += t.data()[i];
            EXPECT_NE(sum, 1.0f);
            EXPECT_GE(mapped_resident_bytes(path), n * 4 / 2);
            f->release("w");
        }
        EXPECT_LE(mapped_resident_bytes(path), 2 * FAULT_AROUND);
        EXPECT_EQ(std::vector<float>(t.data(), t.data() + n), values);
    }
    write_weights(dir.path() / "one.safetensors", {{"w", "F32", {2}, {1, 2}}});
    EXPECT_THROW(SafetensorsFile::open((dir.path() / "one.safetensors").string())->release("absent"),
                 common::ValueError);
}

TEST(ResidentWeights, EncoderKeepsOnlyItsTransposedCopies) {
    EncoderConfig cfg;
    cfg.model_type = "bert";
    cfg.vocab_size = 32;
    cfg.hidden_size = 256;
    cfg.num_layers = 2;
    cfg.num_heads = 4;
    cfg.intermediate_size = 1024;
    cfg.max_position_embeddings = 16;
    cfg.type_vocab_size = 2;
    const auto H = static_cast<int64_t>(cfg.hidden_size), I = static_cast<int64_t>(cfg.intermediate_size);
    TempDir dir;
    for (std::string dtype : {"F32", "BF16"}) {
        SCOPED_TRACE(dtype);
        std::vector<Named> t;
        int seed = 0;
        auto add = [&](const std::string &name, std::vector<int64_t> shape) {
            size_t count = 1;
            for (int64_t d : shape) count *= static_cast<size_t>(d);
            t.push_back({name, dtype, shape, pattern(count, seed++)});
        };
        add("embeddings.word_embeddings.weight", {static_cast<int64_t>(cfg.vocab_size), H});
        add("embeddings.position_embeddings.weight", {static_cast<int64_t>(cfg.max_position_embeddings), H});
        add("embeddings.token_type_embeddings.weight", {2, H});
        add("embeddings.LayerNorm.weight", {H});
        add("embeddings.LayerNorm.bias", {H});
        size_t linear_bytes = 0;
        for (size_t l = 0; l < cfg.num_layers; ++l) {
            const std::string L = "encoder.layer." + std::to_string(l) + ".";
            for (const char *m :
                 {"attention.self.query", "attention.self.key", "attention.self.value", "attention.output.dense"}) {
                add(L + m + ".weight", {H, H});
                add(L + m + ".bias", {H});
            }
            add(L + "attention.output.LayerNorm.weight", {H});
            add(L + "attention.output.LayerNorm.bias", {H});
            add(L + "intermediate.dense.weight", {I, H});
            add(L + "intermediate.dense.bias", {I});
            add(L + "output.dense.weight", {H, I});
            add(L + "output.dense.bias", {H});
            add(L + "output.LayerNorm.weight", {H});
            add(L + "output.LayerNorm.bias", {H});
            linear_bytes += static_cast<size_t>(4 * H * H + 2 * H * I) * 4;
        }
        const fs::path path = dir.path() / (dtype + ".safetensors");
        write_weights(path, t);
        auto weights = SafetensorsFile::open(path.string());
        BertEncoder encoder(cfg, *weights);
        // Before, every linear weight stayed resident beside its copy (4 MB here).
        EXPECT_LE(mapped_resident_bytes(path), (t.size() + 1) * FAULT_AROUND);
        EXPECT_LT((t.size() + 1) * FAULT_AROUND, linear_bytes / 2);
        std::vector<blocks::Span> spans;
        std::vector<float> states = encoder.forward({{1, 5, 7, 2}}, spans, 2);
        for (float v : states) ASSERT_TRUE(std::isfinite(v));
    }
}

}  // namespace
}  // namespace docmill::models
