/*
 * Maps a weight file, validates its header once and then serves tensors by name from the resulting
 * table. Opening checks each tensor entry's byte range against the file and its shape, so loading
 * can compute addresses from an entry without checking again. Loading either hands out a view into
 * the mapping or converts into a fresh buffer and drops the source pages. A view shares ownership
 * of the file object, so the mapping lasts until the last view and the last handle are gone.
 */
#include "plugins/rag/docmill/models/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/errors.hpp"
#include "common/json.hpp"

namespace docmill::models {

// The header length and the tensor values are read by plain memory copies or in place, with no
// byte swapping.
static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian");

namespace {

// A header larger than this is not a weight file but an attack on the parser.
constexpr uint64_t MAX_HEADER_BYTES = 100ull << 20;

// Bytes per element; 0 marks an unknown name, which open() rejects.
size_t dtype_size(const std::string &name) {
    static const std::map<std::string, size_t> sizes = {
        {"F64", 8}, {"F32", 4}, {"F16", 2}, {"BF16", 2}, {"I64", 8},  {"I32", 4},     {"I16", 2},    {"I8", 1},
        {"U64", 8}, {"U32", 4}, {"U16", 2}, {"U8", 1},   {"BOOL", 1}, {"F8_E4M3", 1}, {"F8_E5M2", 1}};
    auto it = sizes.find(name);
    return it == sizes.end() ? 0 : it->second;
}

// OTHER covers the types that have a known size but cannot be loaded, so a file that also holds,
// say, I64 tensors still opens and only loading such a tensor fails.
DType dtype_of(const std::string &name) {
    if (name == "F32") return DType::F32;
    if (name == "F16") return DType::F16;
    if (name == "BF16") return DType::BF16;
    return DType::OTHER;
}

[[noreturn]] void bad(const std::string &path, const std::string &why) {
    throw common::ValueError("invalid safetensors file " + path + ": " + why);
}

// Returns true on overflow; out then holds the wrapped product and must not be used.
bool mul_overflows(size_t a, size_t b, size_t &out) { return __builtin_mul_overflow(a, b, &out); }

std::string shape_text(const std::vector<int64_t> &shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

}  // namespace

// Moves the sign from bit 15 to bit 31, rebases the exponent from bias 15 to 127 and widens the
// mantissa from 10 to 23 bits. 0x3C00 has exponent 15, which becomes 127, so the result is 1.0.
float half_to_float(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1fu;
    uint32_t mant = h & 0x3ffu;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {  // subnormal: renormalise
            // Shifts until the implicit leading bit appears at 0x400; e ends as the number of
            // shifts less one. The smallest subnormal, mantissa 1, takes 10 shifts, so e is 9 and
            // the exponent field 127 - 15 - 9 = 103, which is 2^-24.
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (mant & 0x3ffu) << 13;
        }
    } else if (exp == 0x1f) {
        // Infinity when the mantissa is zero, otherwise a NaN that keeps its payload bits.
        bits = sign | 0x7f800000u | mant << 13;
    } else {
        bits = sign | (exp + 127 - 15) << 23 | mant << 13;
    }
    return std::bit_cast<float>(bits);
}

// A bfloat16 is the upper half of a float32, so the shift alone converts it.
float bf16_to_float(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

// Copies no values: data must stay valid for as long as owner is held.
Tensor Tensor::view(std::vector<int64_t> shape, const float *data, std::shared_ptr<const void> owner) {
    Tensor t;
    t.shape_ = std::move(shape);
    t.data_ = data;
    t.owner_ = std::move(owner);
    return t;
}

Tensor Tensor::owned(std::vector<int64_t> shape, std::vector<float> values) {
    // The values move into the shared buffer before its address is taken, so data_ stays valid in
    // every copy of the tensor.
    auto buffer = std::make_shared<std::vector<float>>(std::move(values));
    Tensor t;
    t.shape_ = std::move(shape);
    t.data_ = buffer->data();
    t.owner_ = std::move(buffer);
    return t;
}

size_t Tensor::size() const {
    // An empty shape is a scalar and gives 1. A default-constructed tensor also reports 1, so test
    // empty() to tell whether there is data.
    size_t n = 1;
    for (int64_t d : shape_) n *= static_cast<size_t>(d);
    return n;
}

SafetensorsFile::~SafetensorsFile() {
    if (base_) munmap(const_cast<uint8_t *>(base_), size_);
}

std::shared_ptr<SafetensorsFile> SafetensorsFile::open(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because building the message could change errno.
        int err = errno;
        if (err == ENOENT) throw common::NotFoundError("weights file not found: " + path);
        throw common::OSError("cannot open " + path + ": " + std::strerror(err));
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw common::OSError("not a regular file: " + path);
    }
    std::shared_ptr<SafetensorsFile> file(new SafetensorsFile());
    file->path_ = path;
    file->size_ = static_cast<size_t>(st.st_size);
    if (file->size_ < 8) {
        ::close(fd);
        bad(path, "shorter than its header length");
    }
    void *map = mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) throw common::OSError("cannot map " + path + ": " + std::strerror(errno));
    // From here on the destructor unmaps the file, also when one of the checks below throws.
    file->base_ = static_cast<const uint8_t *>(map);

    uint64_t header_len = 0;
    std::memcpy(&header_len, file->base_, 8);
    // The subtraction cannot wrap, since files under 8 bytes were refused above.
    if (header_len > MAX_HEADER_BYTES || header_len > file->size_ - 8) bad(path, "header length out of range");
    size_t data_start = 8 + static_cast<size_t>(header_len);
    size_t data_size = file->size_ - data_start;

    common::Value header;
    try {
        header = common::loads(std::string_view(reinterpret_cast<const char *>(file->base_ + 8), header_len));
    } catch (const std::exception &e) {
        bad(path, std::string("header is not JSON: ") + e.what());
    }
    if (!header.is_object()) bad(path, "header is not an object");
    for (const auto &[name, spec] : header.items()) {
        // Free-form metadata, not a tensor, so the checks below do not apply to it.
        if (name == "__metadata__") continue;
        if (!spec.is_object() || !spec.contains("dtype") || !spec.contains("shape") || !spec.contains("data_offsets"))
            bad(path, "entry '" + name + "' lacks dtype, shape or data_offsets");
        const auto &dt = spec["dtype"];
        const auto &shape = spec["shape"];
        const auto &offsets = spec["data_offsets"];
        if (!dt.is_string() || !shape.is_array() || !offsets.is_array() || offsets.size() != 2)
            bad(path, "entry '" + name + "' is malformed");
        Entry e;
        e.dtype_name = dt.get<std::string>();
        e.dtype = dtype_of(e.dtype_name);
        size_t elem = dtype_size(e.dtype_name);
        if (elem == 0) bad(path, "entry '" + name + "' has unknown dtype " + e.dtype_name);
        size_t count = 1;
        for (const auto &d : shape) {
            // A non-negative value stored as a signed integer is accepted too; negative and
            // fractional ones are refused.
            if (!d.is_number_unsigned() && !(d.is_number_integer() && d.get<int64_t>() >= 0))
                bad(path, "entry '" + name + "' has a bad dimension");
            uint64_t v = d.get<uint64_t>();
            // The first test keeps the cast to int64_t below exact, the second keeps the running
            // element count from wrapping.
            if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || mul_overflows(count, v, count))
                bad(path, "entry '" + name + "' is too large");
            e.shape.push_back(static_cast<int64_t>(v));
        }
        if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
            bad(path, "entry '" + name + "' has bad offsets");
        uint64_t begin = offsets[0].get<uint64_t>(), end = offsets[1].get<uint64_t>();
        // Offsets are relative to the data section. Testing begin > end first keeps end - begin
        // below from wrapping.
        if (begin > end || end > data_size) bad(path, "entry '" + name + "' lies outside the file");
        size_t nbytes = 0;
        // Shape [2, 3] of F32 needs exactly 24 bytes. A zero dimension needs an empty range, and a
        // scalar exactly one element.
        if (mul_overflows(count, elem, nbytes) || nbytes != end - begin)
            bad(path, "entry '" + name + "' size does not match its shape");
        e.offset = data_start + static_cast<size_t>(begin);
        e.nbytes = nbytes;
        file->entries_.emplace(name, std::move(e));
    }
    // Held weakly, as a strong reference to itself would keep the file mapped forever. load()
    // locks it to give each view its owner.
    file->self_ = file;
    return file;
}

const SafetensorsFile::Entry *SafetensorsFile::find(const std::string &name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

Tensor SafetensorsFile::load(const std::string &name, const std::vector<int64_t> &expected_shape) const {
    const Entry *e = find(name);
    if (!e) throw common::ValueError("weights file " + path_ + " has no tensor '" + name + "'");
    if (!expected_shape.empty() && e->shape != expected_shape)
        throw common::ValueError("tensor '" + name + "' has shape " + shape_text(e->shape) + ", expected " +
                                 shape_text(expected_shape));
    const uint8_t *src = base_ + e->offset;
    // Only meaningful for the three loadable types; the default branch throws without using it.
    size_t n = e->nbytes / (e->dtype == DType::F32 ? 4 : 2);
    switch (e->dtype) {
        case DType::F32:
            // The mapping starts on a page boundary, so alignment depends on the offset alone. A
            // 101-byte header puts the first tensor at offset 109, which is no multiple of 4, and
            // its data is copied. The pages of a view are not released, as it goes on reading
            // them.
            if (reinterpret_cast<uintptr_t>(src) % alignof(float) == 0)
                return Tensor::view(e->shape, reinterpret_cast<const float *>(src), self_.lock());
            {
                std::vector<float> v(n);
                std::memcpy(v.data(), src, e->nbytes);
                release_pages(*e);
                return Tensor::owned(e->shape, std::move(v));
            }
        case DType::F16:
        case DType::BF16: {
            std::vector<float> v(n);
            for (size_t i = 0; i < n; ++i) {
                uint16_t h;
                // Copied bytewise because the source may sit at an odd address.
                std::memcpy(&h, src + 2 * i, 2);
                v[i] = e->dtype == DType::F16 ? half_to_float(h) : bf16_to_float(h);
            }
            release_pages(*e);
            return Tensor::owned(e->shape, std::move(v));
        }
        default:
            throw common::ValueError("tensor '" + name + "' has dtype " + e->dtype_name +
                                     "; only F32, F16 and BF16 weights are supported");
    }
}

void SafetensorsFile::release(const std::string &name) const {
    const Entry *e = find(name);
    if (!e) throw common::ValueError("weights file " + path_ + " has no tensor '" + name + "'");
    release_pages(*e);
}

void SafetensorsFile::release_pages(const Entry &e) const {
    // Only pages wholly inside the tensor: a page shared with a neighbour may
    // back a view. The mapping is private and never written, so dropping its
    // pages loses nothing; failure only means the memory stays resident.
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // The start rounds up and the end rounds down. With 4096-byte pages, offset 5000 and 10000
    // bytes give 8192 to 12288, so one page is dropped. A tensor without a whole page of its own
    // gives end <= begin and is skipped.
    const size_t begin = (e.offset + page - 1) / page * page;
    const size_t end = (e.offset + e.nbytes) / page * page;
    if (end > begin) madvise(const_cast<uint8_t *>(base_) + begin, end - begin, MADV_DONTNEED);
}

}  // namespace docmill::models
