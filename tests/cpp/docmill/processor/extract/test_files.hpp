// Files for the extraction tests: a temporary folder removed at the end, and
// ZIP archives written member by member (office documents in miniature).
#pragma once

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace extract_test {

class TempDir {
  public:
    TempDir() {
        std::random_device rd;
        path_ =
            std::filesystem::temp_directory_path() / ("extract-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string &name, const std::string &bytes) const {
        std::string p = (path_ / name).string();
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string path(const std::string &name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline std::string write_zip(const std::string &path, const std::vector<std::pair<std::string, std::string>> &members) {
    int err = 0;
    zip_t *z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    std::vector<std::string> keep;  // libzip reads the buffers only when the archive is closed
    keep.reserve(members.size());
    for (const auto &[name, data] : members) {
        keep.push_back(data);
        zip_source_t *src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
        zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
    return path;
}

}  // namespace extract_test
