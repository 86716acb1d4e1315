// Local model cache lookup: identifier to folder, newest snapshot only,
// path-like names, and the four not-found errors.
#include "plugins/rag/docmill/models/model_cache.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <ctime>

#include "common/errors.hpp"
#include "support.hpp"

namespace docmill::models {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

void set_mtime(const fs::path &p, time_t t) {
    struct utimbuf times {
        t, t
    };
    ASSERT_EQ(utime(p.c_str(), &times), 0);
}

// A snapshot folder with or without config.json, dated `t`.
fs::path snapshot(const fs::path &cache, const std::string &model_dir, const std::string &rev, bool config, time_t t) {
    fs::path dir = cache / model_dir / "snapshots" / rev;
    fs::create_directories(dir);
    if (config) write_file(dir / "config.json", "{}");
    set_mtime(dir, t);
    return dir;
}

std::string not_found_message(const std::string &name, const std::string &cache) {
    try {
        get_local_model_path(name, cache, true);
    } catch (const common::NotFoundError &e) {
        return e.what();
    }
    return "(no error)";
}

TEST(ModelCache, IdentifierToFolderName) {
    EXPECT_EQ(model_dir_name("nlpai-lab/KURE-v1"), "models--nlpai-lab--KURE-v1");
    EXPECT_EQ(model_dir_name("openai/clip-vit-base-patch32"), "models--openai--clip-vit-base-patch32");
    EXPECT_EQ(model_dir_name("plain"), "models--plain");
    EXPECT_EQ(model_dir_name("a/b/c"), "models--a--b--c");
    EXPECT_EQ(model_dir_name("models/x"), "models--models--x");
    EXPECT_EQ(model_dir_name(""), "models--");
}

TEST(ModelCache, NewestSnapshotWinsEvenWhenAnOlderOneIsComplete) {
    TempDir cache;
    snapshot(cache.path(), "models--org--m", "old", true, 1'000'000);
    snapshot(cache.path(), "models--org--m", "new", false, 2'000'000);
    EXPECT_EQ(not_found_message("org/m", cache.str()), "유효한 모델 스냅샷을 찾을 수 없음: org/m");
    // Offline mode off: the identifier comes back for the hub to use.
    EXPECT_EQ(get_local_model_path("org/m", cache.str(), false), "org/m");

    snapshot(cache.path(), "models--org--m", "newest", true, 3'000'000);
    EXPECT_EQ(get_local_model_path("org/m", cache.str(), true),
              (cache.path() / "models--org--m/snapshots/newest").string());
}

TEST(ModelCache, NotFoundErrorsNameWhatIsMissing) {
    TempDir cache;
    const std::string c = cache.str();
    EXPECT_EQ(not_found_message("org/absent", c), "로컬 모델 캐시를 찾을 수 없음: " + c + "/models--org--absent");
    fs::create_directories(cache.path() / "models--org--nosnap");
    EXPECT_EQ(not_found_message("org/nosnap", c),
              "스냅샷 디렉토리를 찾을 수 없음: " + c + "/models--org--nosnap/snapshots");
    // A plain file in place of the model folder exists, so the snapshots test decides.
    write_file(cache.path() / "models--org--file", "x");
    EXPECT_EQ(not_found_message("org/file", c),
              "스냅샷 디렉토리를 찾을 수 없음: " + c + "/models--org--file/snapshots");
    // Only plain files in snapshots: no valid snapshot, no scan failure.
    write_file(cache.path() / "models--org--files/snapshots/readme", "x");
    EXPECT_EQ(not_found_message("org/files", c), "유효한 모델 스냅샷을 찾을 수 없음: org/files");
    // "snapshots" itself a file: the scan fails and is reported as no valid snapshot.
    write_file(cache.path() / "models--org--badsnap/snapshots", "x");
    EXPECT_EQ(not_found_message("org/badsnap", c), "유효한 모델 스냅샷을 찾을 수 없음: org/badsnap");
    EXPECT_EQ(not_found_message("", c), "로컬 모델 캐시를 찾을 수 없음: " + c + "/models--");
    EXPECT_EQ(not_found_message("/no/such/folder", c), "로컬 모델 경로를 찾을 수 없음: /no/such/folder");
    EXPECT_EQ(not_found_message("~/no/such/folder", c), "로컬 모델 경로를 찾을 수 없음: ~/no/such/folder");
    // With offline mode off every miss returns the name unchanged.
    for (std::string name : {"org/absent", "org/nosnap", "org/files", "~/no/such/folder"})
        EXPECT_EQ(get_local_model_path(name, c, false), name);
}

TEST(ModelCache, PathLikeNamesAreReturnedWhenTheyExist) {
    TempDir dir;
    write_file(dir.path() / "weights.bin", "x");
    EXPECT_EQ(get_local_model_path((dir.path() / "weights.bin").string(), "/unused", true),
              (dir.path() / "weights.bin").string());
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    ASSERT_FALSE(home.empty());
    fs::create_directories(fs::path(home) / "docmill-model-test");
    EXPECT_EQ(get_local_model_path("~/docmill-model-test", "/unused", true), home + "/docmill-model-test");
    fs::remove_all(fs::path(home) / "docmill-model-test");
}

TEST(ModelCache, EqualTimesKeepListingOrder) {
    TempDir cache;
    snapshot(cache.path(), "models--org--tie", "a", true, 5'000'000);
    snapshot(cache.path(), "models--org--tie", "b", true, 5'000'000);
    // The first folder the directory listing yields wins.
    std::string first;
    for (const auto &e : fs::directory_iterator(cache.path() / "models--org--tie/snapshots")) {
        first = e.path().filename().string();
        break;
    }
    EXPECT_EQ(get_local_model_path("org/tie", cache.str(), true),
              (cache.path() / "models--org--tie/snapshots" / first).string());
}

}  // namespace
}  // namespace docmill::models
