#include "plugins/rag/docmill/processor/office_converter.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/codecs.hpp"
#include "common/digest.hpp"
#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/file_lock.hpp"
#include "common/owned_folder.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/redis/client.hpp"
#include "common/text.hpp"
#include "plugins/rag/docmill/settings/logger.hpp"
#include "plugins/rag/docmill/settings/rag_settings.hpp"

namespace docmill {

namespace {

std::mutex &converter_mu() {
    static auto *mu = new std::mutex();
    return *mu;
}

}  // namespace

bool conversion_switched_on(const common::Value &v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) {
        const auto &s = v.get_ref<const std::string &>();
        return !(s == "no" || s == "false" || s.empty());
    }
    return true;
}

void ensure_office_converter(OfficeConverterSlot &slot, bool force_init) {
    std::lock_guard<std::mutex> lock(converter_mu());
    if (slot.filled()) return;

    common::Value settings = get_rag_settings();
    auto it = settings.find("force_pdf_conversion");
    common::Value flag = it != settings.end() ? *it : common::Value("false");
    if (!force_init && !conversion_switched_on(flag)) {
        logger().info("LibreOffice initialization skipped (force_pdf_conversion disabled)");
        return;
    }
    logger().info(force_init ? "Initializing LibreOfficeManager for intelligence mode (Durivov)..."
                             : "Initializing LibreOfficeManager on demand...");
    try {
        slot.fill();
        logger().info("LibreOfficeManager initialized successfully");
        return;
    } catch (const std::exception &e) {
        logger().info(std::string("Warning: LibreOfficeManager initialization failed: ") + e.what());
        logger().info("HWP to PDF conversion will not be available");
    }
    slot.clear();
}

}  // namespace docmill

// ---- the converter -----------------------------------------------------------

namespace docmill {

namespace {

namespace fs = std::filesystem;

constexpr const char *FOLDER_PREFIX = "docmill-office-";
constexpr const char *CONVERSION_PREFIX = "docmill-pdf-";
constexpr double MAX_BUSY_WAIT_SECONDS = 30;

void info(const std::string &line) { logger().info(line); }

std::string make_temp_folder(const std::string &parent, const std::string &prefix) {
    std::string templ = common::paths::join(parent, prefix + "XXXXXX");
    if (!::mkdtemp(templ.data())) throw common::OSError(common::errno_message(errno, templ));
    return templ;
}

// ---- folders of this process, and of processes that are gone ----------------
//
// A converter's folder holds the suite's profile and every PDF it converted
// (full copies of users' documents). The process that made it owns it and
// removes it when it ends (at exit, see remove_office_folders_at_exit); a
// process that was killed cannot, so later processes sweep such folders.
//
// The sweep cannot go by the process id in the folder's name alone: ids are
// reused, and processes of other containers sharing the temp folder are not
// visible at all. The owner therefore holds a write lock on a file inside its
// folder for the folder's whole life; the kernel drops it when the owner dies,
// however it dies. It is an open-file-description lock, which, unlike a
// classic process lock (the fallback where the kernel has none), no other
// descriptor of the file closing in the owner can drop. A forked child that
// keeps the descriptor keeps the folder in use until it ends too.

using common::owned_folder::LOCK_NAME;
// The sweep runs at every processor start: it stays short whatever the temp
// folder holds.
constexpr double SWEEP_BUDGET_SECONDS = 5;
constexpr size_t MAX_SWEEP_REMOVALS = 16;
// How long the exit clean-up waits for its conversion children to end.
constexpr double EXIT_WAIT_SECONDS = 5;
// waitid's id type for a process descriptor (P_PIDFD, not named by every libc).
constexpr int LEADER_BY_PIDFD = 3;

struct OwnedFolder {
    std::string path;
    int lock_fd = -1;  // held open for the folder's life; -1 when it could not be locked
    // Where a suite of its profile binds its IPC socket: named when the folder
    // is made, since the exit clean-up may run after the digest's library has
    // shut down.
    std::string ipc_socket;
};

std::string profile_ipc_socket(const std::string &profile);
void remove_socket_of_ours(const std::string &path);

// The process group of a conversion child, with a descriptor of its leader
// (the child itself; -1 where the kernel gives none) that tells whether the
// leader has been reaped: until then no other group can have its id.
struct OwnedGroup {
    int group = 0;
    int leader_fd = -1;
};

// The folders and conversion children of this process. Leaked, so the exit
// clean-up still finds them after static destructors have run.
struct OwnedFolders {
    std::mutex mu;
    std::vector<OwnedFolder> folders;
    std::vector<OwnedGroup> groups;  // of conversion children that may still run
    pid_t owner = 0;                 // a forked child inherits the lists but owns none of it
    pid_t exited = 0;                // the process whose exit clean-up has run: it makes no more folders
};

OwnedFolders &owned_folders() {
    static auto *owned = new OwnedFolders();
    return *owned;
}

// With owned.mu held: forgets what a forked child inherited from its parent.
void adopt_lists(OwnedFolders &owned) {
    if (owned.owner == ::getpid()) return;
    for (const auto &f : owned.folders) common::file_lock::release(f.lock_fd);  // the parent keeps its own lock
    for (const auto &g : owned.groups)
        if (g.leader_fd >= 0) ::close(g.leader_fd);
    owned.folders.clear();
    owned.groups.clear();
    owned.owner = ::getpid();
}

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Locks the lock file of a fresh folder: made under a temporary name, locked,
// and only then given its name, so a lock file under its name is always
// locked while its owner lives. -1 when the file system gives no lock (the
// folder is then judged without one).
int lock_folder(const std::string &folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    const int fd = common::file_lock::create_locked(dir, LOCK_NAME, "", false);
    ::close(dir);
    return fd >= 0 ? fd : -1;
}

// Makes a converter folder in `parent` and owns it, locked, until it is
// removed. Refused once the exit clean-up has run: nothing would remove it.
std::string make_owned_folder(const std::string &parent) {
    static const bool hooked = std::atexit(remove_office_folders_at_exit) == 0;
    (void)hooked;
    OwnedFolders &owned = owned_folders();
    std::lock_guard<std::mutex> g(owned.mu);
    if (owned.exited == ::getpid()) throw common::OSError("the process is ending: no office conversion folder is made");
    std::string folder = make_temp_folder(parent, FOLDER_PREFIX + std::to_string(::getpid()) + "-");
    adopt_lists(owned);
    owned.folders.push_back({folder, lock_folder(folder)});
    owned.folders.back().ipc_socket = profile_ipc_socket(common::paths::join(folder, "profile"));
    return folder;
}

// Removes an owned folder that holds nothing but its lock file, and forgets
// it; true when it is gone.
bool release_owned_folder(const std::string &folder) {
    OwnedFolders &owned = owned_folders();
    std::lock_guard<std::mutex> g(owned.mu);
    auto it = std::find_if(owned.folders.begin(), owned.folders.end(),
                           [&](const OwnedFolder &f) { return f.path == folder; });
    if (it == owned.folders.end()) return false;
    std::error_code ec;
    for (fs::directory_iterator e(folder, ec), end; !ec && e != end; e.increment(ec))
        if (e->path().filename() != LOCK_NAME) return false;
    if (ec) return false;
    ::unlink(common::paths::join(folder, LOCK_NAME).c_str());
    if (::rmdir(folder.c_str()) != 0) return false;
    common::file_lock::release(it->lock_fd);
    owned.folders.erase(it);
    return true;
}

bool owns_folder(const std::string &path) {
    OwnedFolders &owned = owned_folders();
    std::lock_guard<std::mutex> g(owned.mu);
    if (owned.owner != ::getpid()) return false;
    return std::any_of(owned.folders.begin(), owned.folders.end(),
                       [&](const OwnedFolder &f) { return f.path == path; });
}

// A child started while the process ends is not waited for: it is ended
// at once, as the exit clean-up ended the others.
void own_group(int group) {
    OwnedFolders &owned = owned_folders();
    std::lock_guard<std::mutex> g(owned.mu);
    // The child has not been reaped yet: the group is this process's.
    if (owned.exited == ::getpid()) ::kill(-group, SIGKILL);
    adopt_lists(owned);
    owned.groups.push_back({group, static_cast<int>(::syscall(SYS_pidfd_open, group, 0))});
}

void disown_group(int group) {
    OwnedFolders &owned = owned_folders();
    std::lock_guard<std::mutex> g(owned.mu);
    auto it =
        std::find_if(owned.groups.begin(), owned.groups.end(), [&](const OwnedGroup &o) { return o.group == group; });
    if (it == owned.groups.end()) return;
    if (it->leader_fd >= 0) ::close(it->leader_fd);
    owned.groups.erase(it);
}

bool exit_cleanup_started() {
    OwnedFolders &owned = owned_folders();
    std::lock_guard<std::mutex> g(owned.mu);
    return owned.exited == ::getpid();
}

// A conversion that returns once the interpreter is being torn down never
// returns to its caller: that is a thread the interpreter no longer waits for,
// and one that takes the GIL then is ended beneath C++ frames, which aborts
// the process instead of letting it end. Before that (a host's exit hook
// joining the thread, the exit clean-up's own wait) it returns as ever.
common::process::Result run_conversion(const std::vector<std::string> &cmd, const common::process::Options &opts) {
    auto stay_if_ending = [] {
        while (exit_cleanup_started() && office_seams().interpreter_finalizing())
            std::this_thread::sleep_for(std::chrono::hours(1));
    };
    try {
        common::process::Result run = common::process::run(cmd, opts);
        stay_if_ending();
        return run;
    } catch (...) {
        stay_if_ending();
        throw;
    }
}

// The office suite's IPC socket for a profile: it binds
// /tmp/OSL_PIPE_<uid>_SingleOfficeIPC_<MD5 of the profile's URL as UTF-16LE,
// each byte in hexadecimal without its leading zero>, in /tmp whatever TMPDIR
// says, and removes it only when it ends by itself.
std::string office_ipc_socket(const std::string &profile_url) {
    std::string utf16;
    for (char c : profile_url) {  // the URL is ASCII: percent-encoded
        utf16 += c;
        utf16 += '\0';
    }
    const std::string padded = common::md5::hexdigest(utf16);
    std::string hash;
    for (size_t i = 0; i + 1 < padded.size(); i += 2) {
        if (padded[i] != '0') hash += padded[i];
        hash += padded[i + 1];
    }
    return "/tmp/OSL_PIPE_" + std::to_string(::getuid()) + "_SingleOfficeIPC_" + hash;
}

// Removes the IPC socket a killed suite of this profile left; for a profile
// none of whose processes runs. Only a socket of this user goes.
std::string file_url(const std::string &path);

std::string profile_ipc_socket(const std::string &profile) { return office_ipc_socket(file_url(profile)); }

void remove_socket_of_ours(const std::string &path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
}

void remove_office_ipc_socket(const std::string &profile) { remove_socket_of_ours(profile_ipc_socket(profile)); }

// Removes the converter folders in `parent` whose owner has ended. A folder
// in use (or whose state cannot be told) stays; so does anything that is not
// a real folder of this user: links are neither followed nor removed, and
// what a removed folder holds is removed as it is. Bounded in time and count;
// what is left over goes at a later sweep.
void remove_abandoned_folders(const std::string &parent) {
    const double until = steady_seconds() + SWEEP_BUDGET_SECONDS;
    DIR *d = ::opendir(parent.c_str());
    if (!d) return;
    std::vector<std::string> gone;
    while (dirent *e = ::readdir(d)) {
        if (steady_seconds() > until || gone.size() >= MAX_SWEEP_REMOVALS) break;
        const std::string name = e->d_name;
        std::optional<pid_t> owner = common::owned_folder::owner_of(name, FOLDER_PREFIX);
        if (!owner || *owner == ::getpid()) continue;
        const std::string path = common::paths::join(parent, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        if (owns_folder(path) || !common::owned_folder::owner_gone(path, *owner, st)) continue;
        gone.push_back(path);
    }
    ::closedir(d);
    for (const auto &path : gone) {
        if (steady_seconds() > until) break;
        std::error_code ec;
        remove_office_ipc_socket(common::paths::join(path, "profile"));
        fs::remove_all(path, ec);
        if (!ec) logger().info("Removed office conversion folder of an ended process: " + path);
    }
}

std::string temp_parent(const std::string &chosen) {
    if (!chosen.empty()) return chosen;
    auto tmp = common::env::get("TMPDIR");
    return tmp && !tmp->empty() ? *tmp : "/tmp";
}

// A file:// URL for a local folder, as the office suite's -env options take it.
std::string file_url(const std::string &path) {
    static const char *hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The processes of one of this process's groups, by scanning /proc (zombies
// left out). Its children never leave its session: a group of that id in
// another session is another's, whose id was once one of ours.
std::vector<int> group_members(int pgid) {
    const pid_t session = ::getsid(0);
    std::vector<int> out;
    DIR *d = ::opendir("/proc");
    if (!d) throw common::OSError(common::errno_message(errno, "/proc"));
    while (dirent *e = ::readdir(d)) {
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        if (!end || *end || pid <= 0) continue;
        std::string stat;
        try {
            std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
            if (!in || !std::getline(in, stat)) continue;  // ended meanwhile
        } catch (const std::exception &) {
            continue;
        }
        // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        auto fields = common::text::split(std::string_view(stat).substr(close + 1));
        if (fields.size() < 4 || fields[0] == "Z") continue;
        if (std::atoi(fields[2].c_str()) == pgid && std::atoi(fields[3].c_str()) == session)
            out.push_back(static_cast<int>(pid));
    }
    ::closedir(d);
    return out;
}

// Whether a group is still this process's to signal: its leader not reaped
// yet, or members of it in this session read just now. A group id outlives
// neither; once both are gone the id may be another group's.
bool group_is_ours(const OwnedGroup &g) {
    siginfo_t info{};
    if (g.leader_fd >= 0 && ::waitid(static_cast<idtype_t>(LEADER_BY_PIDFD), static_cast<id_t>(g.leader_fd), &info,
                                     WEXITED | WNOHANG | WNOWAIT) == 0)
        return true;
    try {
        return !group_members(g.group).empty();
    } catch (const std::exception &) {
        return false;  // cannot be told: left alone
    }
}

bool contains_error(const std::string &text) {
    std::string low = text;
    for (char &c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low.find("error") != std::string::npos;
}

std::string printable(const std::string &bytes) {
    return common::codecs::decode(bytes, "utf-8", common::codecs::Errors::REPLACE);
}

bool is_pdf_path(const std::string &path) {
    return common::text::lower(common::paths::splitext(path).second) == ".pdf";
}

std::string with_pdf_extension(const std::string &path) { return common::paths::splitext(path).first + ".pdf"; }

bool file_exists(const std::string &path) { return common::paths::exists(path); }

int64_t file_size(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw common::OSError(common::errno_message(errno, path));
    return static_cast<int64_t>(st.st_size);
}

// Deletes the key markers of the PDF about to be written. Best effort, bounded:
// a stopped or silent server costs at most the client's time-outs.
void clear_markers(const std::string &pdf_path) {
    try {
        common::redis::Endpoint ep = common::redis::default_endpoint();
        ep.connect_timeout = std::min(ep.connect_timeout, std::chrono::milliseconds(2000));
        ep.command_timeout = std::min(ep.command_timeout, std::chrono::milliseconds(3000));
        common::redis::Client client(ep);
        for (const auto &key : pdf_marker_keys(pdf_path)) {
            common::redis::Reply r = client.command({"EXISTS", key});
            if (r.integer > 0) {
                client.command({"DEL", key});
                info("PDF 변환 전 Redis 키 정리: " + key);
            }
        }
    } catch (const std::exception &e) {
        logger().warning(std::string("PDF 변환 전 Redis 키 정리 실패: ") + e.what());
    }
}

void remove_tree_quietly(const std::string &folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// What a folder holds, gone; the folder stays.
void empty_folder_quietly(const std::string &folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace

bool office_conversions_ended() { return exit_cleanup_started(); }

OfficeSeams &office_seams() {
    static auto *seams = new OfficeSeams{
        [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); },
        [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
        [] { return false; }};
    return *seams;
}

void sweep_abandoned_office_folders() {
    static std::atomic<pid_t> swept{0};
    const pid_t self = ::getpid();
    if (swept.exchange(self) == self) return;
    try {
        remove_abandoned_folders(temp_parent(""));
    } catch (const std::exception &) {
        // A sweep that cannot run leaves the folders to a later one.
    }
}

void remove_office_folders_at_exit() {
    OwnedFolders &owned = owned_folders();
    std::vector<OwnedFolder> folders;
    std::vector<OwnedGroup> listed, groups;
    {
        std::lock_guard<std::mutex> g(owned.mu);
        owned.exited = ::getpid();
        if (owned.owner != ::getpid()) return;
        folders.swap(owned.folders);
        listed.swap(owned.groups);
    }
    // A child still converting (for a thread the interpreter no longer waits
    // for) would write its PDF on after the folder is gone, making it anew:
    // its group ends first. Only the groups of this process's own children,
    // and of those only the ones whose id is still theirs.
    for (const OwnedGroup &g : listed) {
        if (group_is_ours(g)) {
            ::kill(-g.group, SIGKILL);
            groups.push_back(g);
        }
        if (g.leader_fd >= 0) ::close(g.leader_fd);
    }
    const double until = steady_seconds() + EXIT_WAIT_SECONDS;
    try {
        for (const OwnedGroup &g : groups)
            while (!group_members(g.group).empty() && steady_seconds() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } catch (const std::exception &) {
        // Without /proc there is nothing to wait by; the folders go regardless.
    }
    for (const auto &folder : folders) {
        std::error_code ec;
        remove_socket_of_ours(folder.ipc_socket);
        fs::remove_all(folder.path, ec);
        common::file_lock::release(folder.lock_fd);
    }
}

std::vector<std::string> pdf_marker_keys(const std::string &pdf_path) {
    return {"durivov_completed:" + pdf_path, "durivov_processing:" + pdf_path,
            "temp_pdf_processing:" + common::paths::basename(pdf_path)};
}

std::string conversion_folder_of(const std::string &pdf_path) {
    std::string folder = common::paths::dirname(pdf_path);
    std::string name = common::paths::basename(folder);
    std::string parent = common::paths::basename(common::paths::dirname(folder));
    if (name.rfind(CONVERSION_PREFIX, 0) == 0 && parent.rfind(FOLDER_PREFIX, 0) == 0) return folder;
    return {};
}

void release_conversion_folder(const std::string &pdf_path) {
    std::string folder = conversion_folder_of(pdf_path);
    if (!folder.empty()) ::rmdir(folder.c_str());  // only when empty
}

LibreOfficeManager::LibreOfficeManager(Options options) : options_(std::move(options)) {
    const std::string parent = temp_parent(options_.folder_parent);
    remove_abandoned_folders(parent);
    folder_ = make_owned_folder(parent);
    kill_existing_processes();
    setup_environment();
}

LibreOfficeManager::~LibreOfficeManager() {
    // The profile (and the suite's temp folder inside it) goes with its
    // converter; conversion folders may still hold a PDF handed to a page
    // processor, which removes it, or else the process at its exit.
    remove_tree_quietly(profile_folder());
    release_owned_folder(folder_);
}

std::string LibreOfficeManager::profile_folder() const { return common::paths::join(folder_, "profile"); }

std::string LibreOfficeManager::temp_folder() const { return common::paths::join(profile_folder(), "tmp"); }

bool LibreOfficeManager::busy() const {
    std::lock_guard<std::mutex> g(state_mu_);
    return busy_;
}

std::optional<int> LibreOfficeManager::process() const {
    std::lock_guard<std::mutex> g(state_mu_);
    return child_;
}

void LibreOfficeManager::setup_environment() {
    try {
        common::env::set("HOME", common::paths::expanduser("~"));
        common::env::set("LANG", "ko_KR.UTF-8");
        common::env::set("LC_ALL", "ko_KR.UTF-8");
        // The office suite's own user folder inside the private profile; its
        // temporary folders are its own, so nothing is emptied.
        common::paths::makedirs(common::paths::join(profile_folder(), "user"));
        common::paths::makedirs(temp_folder());
    } catch (const std::exception &e) {
        info(std::string("Warning: Environment setup error: ") + e.what());
    }
}

void LibreOfficeManager::kill_existing_processes() {
    // The exit clean-up has ended every group of this process: nothing of its
    // own is left to end or to wait for.
    if (exit_cleanup_started()) return;
    try {
        info("Cleaning up existing LibreOffice processes...");
        // A conversion under way finishes first: its child is not cut off.
        std::lock_guard<std::mutex> hold(lock_);
        std::optional<int> group = process();
        if (group && !group_members(*group).empty()) ::kill(-*group, SIGKILL);
        office_seams().sleep(3);
        try {
            std::vector<int> left = group ? group_members(*group) : std::vector<int>{};
            if (!left.empty()) {
                std::string pids;
                for (int pid : left) pids += (pids.empty() ? "" : "\n") + std::to_string(pid);
                info("Warning: Some LibreOffice processes may still be running: " + pids);
                ::kill(-*group, SIGKILL);
                office_seams().sleep(2);
            } else {
                info("All LibreOffice processes successfully terminated");
            }
        } catch (const std::exception &e) {
            info(std::string("Warning: Failed to check remaining processes: ") + e.what());
        }
    } catch (const std::exception &e) {
        info(std::string("Warning: Failed to kill existing LibreOffice processes: ") + e.what());
    }
}

void LibreOfficeManager::cleanup_process() {
    std::optional<int> group = process();
    if (!group) return;
    try {
        // The child itself has been reaped by the runner; what it started in its
        // group may still run (the suite forks its worker).
        if (!group_members(*group).empty()) {
            if (::kill(-*group, SIGTERM) != 0 && errno != ESRCH)
                throw common::OSError(common::errno_message(errno, "process group " + std::to_string(*group)));
            const double until = office_seams().monotonic() + 5;
            while (!group_members(*group).empty() && office_seams().monotonic() < until) office_seams().sleep(0.05);
            if (!group_members(*group).empty()) {
                ::kill(-*group, SIGKILL);
                while (!group_members(*group).empty()) office_seams().sleep(0.05);
            }
        }
        disown_group(*group);
        // None of the suite's processes runs: what a killed one left goes.
        remove_office_ipc_socket(profile_folder());
        std::lock_guard<std::mutex> g(state_mu_);
        child_.reset();
    } catch (const std::exception &e) {
        info(std::string("Warning: Failed to cleanup process: ") + e.what());
        // Whatever its state, the id is no longer taken for one of this
        // process's groups: neither the exit clean-up nor this converter
        // signals it again (it may name another's group by then).
        disown_group(*group);
        std::lock_guard<std::mutex> g(state_mu_);
        child_.reset();
        unsettled_ = true;
    }
}

std::string LibreOfficeManager::find_program() const {
    const std::string &p = options_.program;
    if (p.find('/') != std::string::npos) return p;
    if (auto found = common::process::find_program(p)) return *found;
    throw common::NotFoundError(common::errno_message(ENOENT, p));
}

PdfAnswer LibreOfficeManager::convert_to_pdf(const std::string &input_file, double timeout,
                                             const std::string &timeout_text) {
    // Once the exit clean-up has run, nothing would remove what a conversion
    // makes: none is started.
    if (exit_cleanup_started()) {
        info("The process is ending, not converted: " + common::paths::basename(input_file));
        return {};
    }
    std::lock_guard<std::mutex> hold(lock_);
    const double wait_start = office_seams().monotonic();
    while (busy()) {
        if (office_seams().monotonic() - wait_start > MAX_BUSY_WAIT_SECONDS) {
            info("LibreOffice가 너무 오래 busy 상태입니다. 강제로 초기화합니다.");
            cleanup_process();
            std::lock_guard<std::mutex> g(state_mu_);
            busy_ = false;
            break;
        }
        info("LibreOffice is busy, waiting 2 seconds...");
        office_seams().sleep(2);
    }
    {
        std::lock_guard<std::mutex> g(state_mu_);
        busy_ = true;
    }
    PdfAnswer answer = convert_locked(input_file, timeout, timeout_text);
    cleanup_process();
    // The exit clean-up ran while this conversion was under way: what is in
    // the private folder now (a suite started before it saw the process end
    // makes its output folder anew) was made after it, and goes now.
    if (exit_cleanup_started()) {
        remove_tree_quietly(folder_);
        answer = {};
    }
    // A suite ended at its time-out leaves its own temp folder (lu*.tmp)
    // behind; once none of its processes runs, nothing in there is in use.
    if (!process() && !unsettled_) empty_folder_quietly(temp_folder());
    {
        std::lock_guard<std::mutex> g(state_mu_);
        busy_ = false;
    }
    info("PDF conversion cleanup completed for: " + common::paths::basename(common::paths::abspath(input_file)));
    return answer;
}

PdfAnswer LibreOfficeManager::convert_locked(const std::string &input, double timeout,
                                             const std::string &timeout_text) {
    std::string conversion_folder;
    try {
        const std::string input_file = common::paths::abspath(input);
        if (!file_exists(input_file)) {
            info("Input file does not exist: " + input_file);
            return {};
        }
        // The input would be its own output; it is left as it is.
        if (is_pdf_path(input_file)) {
            info("Input is already a PDF, not converted: " + input_file);
            return {};
        }
        const std::string name = common::paths::basename(input_file);
        std::string work_dir = common::paths::dirname(input_file);
        if (work_dir.empty()) work_dir = "/";
        conversion_folder = make_temp_folder(folder_, CONVERSION_PREFIX);
        const std::string output_file =
            common::paths::join(conversion_folder, common::paths::basename(with_pdf_extension(input_file)));

        const std::vector<std::string> cmd = {find_program(),
                                              "--headless",
                                              "--invisible",
                                              "--nodefault",
                                              "--nolockcheck",
                                              "--nologo",
                                              "--norestore",
                                              "-env:UserInstallation=" + file_url(profile_folder()),
                                              "--convert-to",
                                              "pdf:writer_pdf_Export",
                                              "--outdir",
                                              conversion_folder,
                                              name.rfind('-', 0) == 0 ? "./" + name : name};
        info("Starting PDF conversion for: " + name);
        clear_markers(output_file);

        bool started = false;
        bool success = false;
        common::process::Options opts;
        opts.timeout = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, timeout) * 1000));
        opts.cwd = work_dir;
        // The suite's own temp folders go where the converter can remove them.
        opts.env_set = {{"TMPDIR", temp_folder()}};
        opts.on_start = [&](int pid) noexcept {
            started = true;
            own_group(pid);
            std::lock_guard<std::mutex> g(state_mu_);
            child_ = pid;
        };
        try {
            common::process::Result run = run_conversion(cmd, opts);
            std::string out = printable(run.out), err = printable(run.err);
            if (!out.empty() && contains_error(out))
                info("Conversion stdout: " + std::string(common::text::strip(out)));
            if (!err.empty() && contains_error(err))
                info("Conversion stderr: " + std::string(common::text::strip(err)));
            success = run.exit_status == 0 && file_exists(output_file) && file_size(output_file) > 0;
            if (success) {
                info("PDF conversion successful: " + common::paths::basename(output_file));
            } else {
                info("PDF conversion failed. Return code: " + std::to_string(run.exit_status) +
                     ", Output exists: " + (file_exists(output_file) ? "True" : "False"));
                if (file_exists(output_file))
                    info("Output file size: " + std::to_string(file_size(output_file)) + " bytes");
            }
        } catch (const common::TimeoutError &) {
            if (!started) throw;
            // The runner has killed the child's whole group and reaped it.
            info("Conversion timed out after " + timeout_text + " seconds");
            success = false;
        } catch (const std::exception &e) {
            if (!started) throw;
            info(std::string("Error during process communication: ") + e.what());
            success = false;
        }

        if (success && file_exists(output_file)) return {true, output_file};
        if (file_exists(output_file)) {
            try {
                fs::remove(output_file);
                info("Removed incomplete PDF file: " + output_file);
            } catch (const std::exception &e) {
                info(std::string("Warning: Failed to remove incomplete PDF: ") + e.what());
            }
        }
    } catch (const std::exception &e) {
        info(std::string("Unexpected error during PDF conversion: ") + e.what());
    }
    // Nothing of a failed conversion is kept.
    if (!conversion_folder.empty()) remove_tree_quietly(conversion_folder);
    return {};
}

}  // namespace docmill
