// Reader of the safetensors weight format: the file is memory-mapped, its JSON
// header checked against the file (sizes, offsets, dtypes), and tensors handed
// out as float32 (F16 and BF16 are widened; aligned F32 data is used in place).
// The pages of a tensor that was copied are given back, so a loaded model does
// not hold its weights twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace docmill::models {

enum class DType { F32, F16, BF16, OTHER };

// Float32 tensor data: either a view into a mapped file (kept alive by `owner`)
// or its own buffer.
class Tensor {
  public:
    Tensor() = default;
    static Tensor view(std::vector<int64_t> shape, const float *data, std::shared_ptr<const void> owner);
    static Tensor owned(std::vector<int64_t> shape, std::vector<float> values);

    const float *data() const { return data_; }
    const std::vector<int64_t> &shape() const { return shape_; }
    size_t size() const;
    bool empty() const { return data_ == nullptr; }

  private:
    std::vector<int64_t> shape_;
    const float *data_ = nullptr;
    std::shared_ptr<const void> owner_;
};

class SafetensorsFile {
  public:
    struct Entry {
        std::string dtype_name;
        DType dtype = DType::OTHER;
        std::vector<int64_t> shape;
        size_t offset = 0;  // from the start of the file
        size_t nbytes = 0;
    };

    // Throws common::NotFoundError for a missing file and common::ValueError for
    // a file that is not well-formed safetensors.
    static std::shared_ptr<SafetensorsFile> open(const std::string &path);
    ~SafetensorsFile();

    const Entry *find(const std::string &name) const;
    const std::map<std::string, Entry> &entries() const { return entries_; }

    // The tensor as float32, checked against `expected_shape` when that is not
    // empty. Throws common::ValueError when missing, of another shape, or of a
    // dtype other than F32/F16/BF16. A tensor that had to be copied (widened or
    // unaligned) leaves none of its pages resident.
    Tensor load(const std::string &name, const std::vector<int64_t> &expected_shape = {}) const;

    // For a caller that keeps its own copy of a tensor: drops the tensor's pages
    // from this process's resident memory (the file stays in the page cache).
    // Views stay valid: a page read again is faulted back in from the file.
    void release(const std::string &name) const;

  private:
    SafetensorsFile() = default;
    void release_pages(const Entry &e) const;
    std::string path_;
    const uint8_t *base_ = nullptr;
    size_t size_ = 0;
    std::map<std::string, Entry> entries_;
    std::weak_ptr<const SafetensorsFile> self_;
};

// IEEE half and bfloat16 to float (exact).
float half_to_float(uint16_t h);
float bf16_to_float(uint16_t b);

}  // namespace docmill::models
