/*
 * Handles POSIX paths in two groups. The lexical functions work on the text alone, so they do not
 * resolve symbolic links, and abspath() and makedirs() build on normpath() and join(). The others
 * ask the system: stat for the type tests, readdir for listings, mkdir for new folders, and the
 * environment or password database for home folders.
 */
#include "common/paths.hpp"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/env.hpp"
#include "common/errors.hpp"
#include "common/text.hpp"

namespace common::paths {

std::string normpath(std::string_view path) {
    if (path.empty()) return ".";
    int initial = 0;
    if (path.starts_with("/")) {
        initial = 1;
        // POSIX allows one implementation-defined meaning for exactly two leading slashes.
        if (path.starts_with("//") && !path.starts_with("///")) initial = 2;
    }
    std::vector<std::string_view> out;
    size_t start = 0;
    // The bound includes path.size(), so a path ending in a slash yields one last empty part,
    // which is skipped; start then passes the end.
    while (start <= path.size()) {
        size_t p = path.find('/', start);
        if (p == std::string_view::npos) p = path.size();
        std::string_view comp = path.substr(start, p - start);
        start = p + 1;
        if (comp.empty() || comp == ".") continue;
        // A ".." stays when nothing before it can be cancelled: at the start of a relative path or
        // after another kept "..". Thus "a/../../b" gives "../b", while "/a/../../b" gives "/b",
        // because at the root neither branch applies and the part is dropped.
        if (comp != ".." || (!initial && out.empty()) || (!out.empty() && out.back() == "..")) {
            out.push_back(comp);
        } else if (!out.empty()) {
            out.pop_back();
        }
    }
    std::string result(static_cast<size_t>(initial), '/');
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) result += '/';
        result += out[i];
    }
    return result.empty() ? "." : result;
}

std::string abspath(std::string_view path) {
    if (isabs(path)) return normpath(path);
    char buf[4096];
    std::string cwd = ::getcwd(buf, sizeof buf) ? buf : "/";
    return normpath(join(cwd, path));
}

bool isabs(std::string_view path) { return path.starts_with("/"); }

std::string join(std::string_view a, std::string_view b) {
    // An absolute second path replaces the first: "a" and "/b" give "/b".
    if (b.starts_with("/")) return std::string(b);
    std::string out(a);
    // An empty b still adds the separator: "a" and "" give "a/".
    if (out.empty() || out.ends_with("/"))
        out += b;
    else {
        out += '/';
        out += b;
    }
    return out;
}

std::string join(std::initializer_list<std::string_view> parts) {
    std::string out;
    bool first = true;
    for (auto p : parts) {
        out = first ? std::string(p) : join(out, p);
        first = false;
    }
    return out;
}

std::string basename(std::string_view path) {
    size_t p = path.rfind('/');
    return std::string(p == std::string_view::npos ? path : path.substr(p + 1));
}

std::string dirname(std::string_view path) {
    size_t p = path.rfind('/');
    if (p == std::string_view::npos) return "";
    // The slash is kept at first so that "/x" gives "/"; "/a//x" gives "/a//" and is then trimmed
    // to "/a".
    std::string head(path.substr(0, p + 1));
    // Trailing slashes go unless the head is all slashes.
    if (head.find_first_not_of('/') != std::string::npos)
        while (head.ends_with("/")) head.pop_back();
    return head;
}

std::pair<std::string, std::string> splitext(std::string_view path) {
    size_t sep = path.rfind('/');
    size_t dot = path.rfind('.');
    size_t name_start = sep == std::string_view::npos ? 0 : sep + 1;
    // A dot in a folder name does not count: in "a.b/c" the dot is at 1 and the name starts at 4.
    if (dot == std::string_view::npos || dot < name_start) return {std::string(path), ""};
    // Leading dots of the name do not count.
    size_t first_non_dot = name_start;
    while (first_non_dot < dot && path[first_non_dot] == '.') ++first_non_dot;
    // ".profile" has no extension, while "a.tar.gz" splits into "a.tar" and ".gz".
    if (first_non_dot == dot) return {std::string(path), ""};
    return {std::string(path.substr(0, dot)), std::string(path.substr(dot))};
}

std::string home_dir() {
    if (auto h = env::get("HOME")) return *h;
    if (struct passwd *pw = ::getpwuid(::getuid())) return pw->pw_dir;
    return "/";
}

std::string expanduser(std::string_view path) {
    if (!path.starts_with("~")) return std::string(path);
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) slash = path.size();
    std::string home;
    if (slash == 1) {
        home = home_dir();
    } else {
        std::string user(path.substr(1, slash - 1));
        struct passwd *pw = ::getpwnam(user.c_str());
        // An unknown user leaves the path as it was, tilde included.
        if (!pw) return std::string(path);
        home = pw->pw_dir;
    }
    // As Python: every trailing slash goes, so a home of "/" gives "/x", not "//x".
    while (home.ends_with("/")) home.pop_back();
    std::string out = home + std::string(path.substr(slash));
    // "~" with a home of "/" has lost its only slash by now, so the root is put back.
    return out.empty() ? "/" : out;
}

bool exists(std::string_view path) {
    struct stat st;
    return ::stat(std::string(path).c_str(), &st) == 0;
}

std::optional<std::vector<FolderEntry>> list_folder(std::string_view path, int *error) {
    DIR *dir = ::opendir(std::string(path).c_str());
    if (!dir) {
        if (error) *error = errno;
        return std::nullopt;
    }
    std::vector<FolderEntry> out;
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // cleared before each call, since the work in the loop may set it.
    errno = 0;
    while (const dirent *e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (name != "." && name != "..") out.push_back({std::string(name), e->d_type});
        errno = 0;
    }
    // Saved before closedir can change it.
    const int err = errno;
    ::closedir(dir);
    if (err) {
        if (error) *error = err;
        return std::nullopt;
    }
    return out;
}

bool isdir(std::string_view path) {
    struct stat st;
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isfile(std::string_view path) {
    struct stat st;
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void makedirs(std::string_view path) {
    // Parts cancelled by ".." are never created: "a/b/../c" makes "a" and "a/c", not "a/b".
    std::string p = normpath(path);
    std::string cur = p.starts_with("/") ? "/" : "";
    for (auto &part : text::split(p, "/")) {
        if (part.empty()) continue;
        cur = cur.empty() ? part : join(cur, part);
        // EEXIST is accepted for folders already there or made meanwhile by another process. It is
        // also what a plain file of that name gives, so the isdir test after the loop decides.
        if (::mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST) throw OSError(errno_message(errno, cur));
    }
    if (!isdir(p)) throw OSError(errno_message(EEXIST, p));
}

std::string lexical_normal(std::string_view path) {
    bool abs = path.starts_with("/");
    std::vector<std::string> parts;
    // Unlike normpath, this keeps ".." and reduces two leading slashes to one: "//a/./b/../c/"
    // gives "/a/b/../c".
    for (auto &part : text::split(path, "/"))
        if (!part.empty() && part != ".") parts.push_back(part);
    std::string out = abs ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out += parts[i];
    }
    return out.empty() ? "." : out;
}

bool is_single_component(std::string_view part) {
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
           part.find('\\') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

bool is_entry_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

bool is_safe_relative(std::string_view path) {
    if (path.starts_with("/") || path.find('\0') != std::string_view::npos) return false;
    // Whole parts are compared, so "a..b/c" passes; so does an empty path.
    for (auto &part : text::split(path, "/"))
        if (part == "..") return false;
    return true;
}

}  // namespace common::paths
