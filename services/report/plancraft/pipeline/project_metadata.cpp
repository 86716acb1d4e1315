// The project's 000_metadata.json: loaded, refreshed with this job's identity
// and written back whole; a saved document appended to its outputs and to
// those of the output folder's copy, and its entry replaced there once it
// grows. Neither the load nor the write ends the job.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/atomic_file.hpp"
#include "common/clock.hpp"
#include "common/datetime.hpp"
#include "common/errors.hpp"
#include "common/paths.hpp"
#include "common/whole_file.hpp"
#include "services/report/plancraft/pipeline/job_stages.hpp"

namespace plancraft::pipeline {

namespace {

const char *UNKNOWN = "알 수 없음";

std::string read_file(const std::string &path) {
    int err = 0;
    auto bytes = common::whole_file::try_read(path, &err);
    if (!bytes) throw common::OSError(common::errno_message(err, path));
    return std::move(*bytes);
}

std::string type_name(const common::Value &v) { return common::py_type_name(v); }

// An exclusive lock on a folder while a record in it is read and written
// back: two jobs saving into one folder at once each keep the other's
// output. The holder keeps it for one small write, so a wait longer than
// LOCK_WAIT means something is wrong and the write is given up.
class FolderLock {
  public:
    // The folder of `file`; a failure names the file, as its write would.
    explicit FolderLock(const std::string &file) {
        const std::string folder = common::paths::dirname(file);
        fd_ = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) throw common::OSError(common::errno_message(errno, file));
        const auto deadline = std::chrono::steady_clock::now() + LOCK_WAIT;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err != EWOULDBLOCK || std::chrono::steady_clock::now() > deadline) {
                ::close(fd_);
                throw common::OSError(common::errno_message(err, file));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~FolderLock() { ::close(fd_); }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

  private:
    static constexpr std::chrono::seconds LOCK_WAIT{30};
    int fd_ = -1;
};

// The outputs recorded in `file` when it holds a readable record with an
// outputs list; nullopt otherwise.
std::optional<common::Value> recorded_outputs(const std::string &file) {
    if (!common::paths::exists(file)) return std::nullopt;
    try {
        common::Value loaded = common::loads(read_file(file));
        const common::Value *outputs = loaded.is_object() ? common::member(loaded, "outputs") : nullptr;
        if (outputs && outputs->is_array()) return *outputs;
    } catch (const common::CancelledError &) {
        throw;
    } catch (const std::exception &) {
    }
    return std::nullopt;
}

}  // namespace

common::Value with_output(common::Value record, const std::optional<common::Value> &on_disk,
                          const common::Value &output) {
    if (!on_disk) return record;
    common::Value outputs = *on_disk;
    outputs.push_back(output);
    record["outputs"] = std::move(outputs);
    return record;
}

common::Value save_with_output(const std::string &file, const common::Value &record, const common::Value &output) {
    FolderLock lock(file);
    common::Value written = with_output(record, recorded_outputs(file), output);
    common::atomic_file::write(file, json_file_text(written), common::atomic_file::Sync::before_rename);
    return written;
}

common::Value with_updated_output(common::Value record, const std::optional<common::Value> &on_disk,
                                  const common::Value &written, const common::Value &updated) {
    common::Value outputs = on_disk ? *on_disk : common::Value::array();
    if (!on_disk) {
        const common::Value *own = record.is_object() ? common::member(record, "outputs") : nullptr;
        if (own && own->is_array()) outputs = *own;
    }
    auto found = std::find(outputs.rbegin(), outputs.rend(), written);
    if (found != outputs.rend())
        *found = updated;
    else
        outputs.push_back(updated);
    record["outputs"] = std::move(outputs);
    return record;
}

common::Value save_with_updated_output(const std::string &file, const common::Value &record,
                                       const common::Value &written, const common::Value &updated) {
    FolderLock lock(file);
    common::Value rewritten = with_updated_output(record, recorded_outputs(file), written, updated);
    common::atomic_file::write(file, json_file_text(rewritten), common::atomic_file::Sync::before_rename);
    return rewritten;
}

common::Value save_keeping_outputs(const std::string &file, const common::Value &record) {
    FolderLock lock(file);
    common::Value written = record;
    if (std::optional<common::Value> on_disk = recorded_outputs(file)) written["outputs"] = std::move(*on_disk);
    common::atomic_file::write(file, json_file_text(written), common::atomic_file::Sync::before_rename);
    return written;
}

bool record_missing_output(const std::string &file, const common::Value &output, bool make) {
    FolderLock lock(file);
    common::Value record = common::Value::object();
    if (common::paths::exists(file)) {
        record = common::loads(read_file(file));
        if (!record.is_object()) return false;
        if (!record.contains("outputs")) record["outputs"] = common::Value::array();
        if (!record["outputs"].is_array()) return false;
    } else if (!make) {
        return false;
    } else {
        record["outputs"] = common::Value::array();
    }
    common::Value &outputs = record["outputs"];
    for (const common::Value &o : outputs)
        if (o.is_object() && o.contains("file_path") && o["file_path"] == output["file_path"]) return false;
    outputs.push_back(output);
    common::atomic_file::write(file, json_file_text(record), common::atomic_file::Sync::before_rename);
    return true;
}

std::string last_updated_text(const common::Value &value) {
    if (!value.is_string()) throw common::TypeError("fromisoformat: argument must be str");
    const std::string text = value.get<std::string>();
    try {
        common::datetime::DateTime t = common::datetime::fromisoformat(text);
        char buf[32];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        return buf;
    } catch (const common::ValueError &) {
        return text;
    }
}

common::Value updated_metadata(common::Value loaded, const MetadataUpdate &update) {
    common::Value outputs = loaded.contains("outputs") ? loaded["outputs"] : common::Value::array();
    loaded["job_id"] = update.job_id;
    loaded["project_hash"] = update.project_hash;
    loaded["timestamp"] = update.timestamp;
    loaded["executive_summary"] = update.executive_summary;
    loaded["last_updated"] = update.last_updated;
    loaded["outputs"] = outputs;
    if (update.user_id) loaded["user_id"] = *update.user_id;
    return loaded;
}

std::string json_file_text(const common::Value &value) {
    common::DumpOptions options;
    options.ensure_ascii = false;
    options.indent = 2;
    return common::dumps(value, options);
}

void refresh_project_metadata(JobHost &host, const JobArgs &args, JobState &state) {
    state.metadata_file = host.text_of(host.get(state.cache_paths, "metadata"));
    common::Value metadata = common::Value::object();
    // A record that could not be read begins afresh; otherwise what other
    // jobs recorded since the load stays.
    bool begun_afresh = false;
    if (common::paths::exists(state.metadata_file)) {
        metadata = log_and_go_on(
            host, {"메타데이터 로드 실패: "},
            [&] {
                common::Value loaded = common::loads(read_file(state.metadata_file));
                if (!loaded.is_object())
                    throw common::TypeError("'" + type_name(loaded) + "' object has no attribute 'get'");
                const common::Value *last = common::member(loaded, "last_updated");
                if (last && !(last->is_string() && last->get<std::string>() == UNKNOWN))
                    host.log(LogLevel::debug, "기존 프로젝트 메타데이터 로드: " + last_updated_text(*last));
                else
                    host.log(LogLevel::debug, std::string("기존 프로젝트 메타데이터 로드: ") + UNKNOWN);
                return loaded;
            },
            [&](const std::string &) {
                begun_afresh = true;
                return common::Value::object();
            });
    }

    MetadataUpdate update{
        state.job_id, state.project_hash, state.timestamp, args.executive_summary, common::clock::local_isoformat(),
        std::nullopt};
    HostRef user = host.user_id();
    if (host.truthy(user)) update.user_id = host.value_of(user);
    state.metadata = updated_metadata(std::move(metadata), update);

    // Through a temporary file: a failed write never leaves half a record
    // for the next job's load. Under the folder's lock, as every write of the
    // record, keeping the outputs that other jobs of the project recorded
    // since the load.
    log_and_go_on(host, {"메타데이터 저장 실패: "}, [&] {
        if (begun_afresh)
            common::atomic_file::write(state.metadata_file, json_file_text(state.metadata),
                                       common::atomic_file::Sync::before_rename);
        else
            state.metadata = save_keeping_outputs(state.metadata_file, state.metadata);
    });
}

}  // namespace plancraft::pipeline
