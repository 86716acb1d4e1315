// Read-only access to the streams of an OLE2 compound file (HWP documents,
// legacy office files, summary-information streams). Every size and chain read
// from the file is checked against the file itself and against caps, so a
// damaged or crafted file gives an error, never a loop or a read past a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::ole2 {

struct Limits {
    size_t max_file_bytes = size_t{512} << 20;
    size_t max_stream_bytes = size_t{128} << 20;
    size_t max_entries = 100000;
};

class Reader {
  public:
    // Throws common::OSError when the file cannot be read and common::ValueError
    // when it is not a compound file or its structure is damaged.
    explicit Reader(const std::string &path, Limits limits = {});
    // Reads a compound file held in memory.
    static Reader from_bytes(std::string bytes, Limits limits = {});

    // Stream paths below the root, storages joined with '/' ("BodyText/Section0").
    const std::vector<std::string> &names() const { return names_; }
    bool has(std::string_view name) const;
    // The stream's bytes. Throws common::KeyError for a missing stream and
    // common::ValueError when its chain is broken, loops or exceeds the caps.
    std::string read(std::string_view name) const;

  private:
    Reader(std::string bytes, Limits limits, int);
    struct Entry {
        std::string path;
        uint32_t start = 0;
        uint64_t size = 0;
    };
    void parse();
    std::vector<uint32_t> chain(const std::vector<uint32_t> &table, uint32_t start, size_t limit) const;
    std::string read_regular(uint32_t start, uint64_t size) const;
    std::string read_mini(uint32_t start, uint64_t size) const;

    std::string data_;
    Limits limits_;
    uint32_t sector_size_ = 512;
    uint32_t mini_sector_size_ = 64;
    uint32_t mini_cutoff_ = 4096;
    size_t sector_count_ = 0;
    std::vector<uint32_t> fat_;
    std::vector<uint32_t> mini_fat_;
    std::string mini_stream_;
    std::vector<Entry> entries_;
    std::vector<std::string> names_;
};

}  // namespace common::ole2
