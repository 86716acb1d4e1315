// A stand-in for the office suite's command, first on PATH for the length of a
// test: it records its arguments and working directory, and writes, empties,
// fails or hangs as FAKE_OFFICE_MODE says. Each test gets its own folder (the
// converter's profile and conversions live under it through TMPDIR).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/text.hpp"

namespace office_test {

namespace fs = std::filesystem;

inline const char *FAKE_SUITE = R"SH(#!/bin/sh
log="$FAKE_OFFICE_LOG"
{ printf 'cwd=%s\n' "$(pwd)"; for a in "$@"; do printf 'arg=%s\n' "$a"; done; } >> "$log"
outdir=""; prev=""; input=""
for a in "$@"; do
  [ "$prev" = "--outdir" ] && outdir="$a"
  prev="$a"; input="$a"
done
name=$(basename "$input"); stem="${name%.*}"
case "$FAKE_OFFICE_MODE" in
  ok) printf '%%PDF-1.4 converted %s\n' "$name" > "$outdir/$stem.pdf"; echo "convert $name -> $outdir/$stem.pdf"; exit 0;;
  empty) : > "$outdir/$stem.pdf"; exit 0;;
  fail) printf '%%PDF partial\n' > "$outdir/$stem.pdf"; echo "Error: source file could not be loaded" >&2; exit 1;;
  none) exit 0;;
  hang) sleep 30; exit 0;;
  ipc_hang)
    # As the suite does: its IPC socket in /tmp, named after the profile's URL.
    for a in "$@"; do case "$a" in -env:UserInstallation=*) url="${a#-env:UserInstallation=}";; esac; done
    sock=$(python3 -c 'import hashlib,os,socket,sys
d = hashlib.md5(sys.argv[1].encode("utf-16-le")).digest()
p = "/tmp/OSL_PIPE_%d_SingleOfficeIPC_%s" % (os.getuid(), "".join("%x" % b for b in d))
socket.socket(socket.AF_UNIX).bind(p)
print(p)' "$url")
    echo "ipc=$sock" >> "$log"; sleep 30; exit 0;;
  linger) sleep 30 >/dev/null 2>&1 & echo "worker=$!" >> "$log"; printf '%%PDF-1.4\n' > "$outdir/$stem.pdf"; exit 0;;
  stubborn) (trap '' TERM; exec sleep 300) >/dev/null 2>&1 & echo "worker=$!" >> "$log"; printf '%%PDF-1.4\n' > "$outdir/$stem.pdf"; exit 0;;
esac
exit 3
)SH";

// The test's folder: bin/ with the fake first on PATH, tmp/ as TMPDIR, a log.
class FakeSuite {
  public:
    explicit FakeSuite(const std::string &mode = "ok") {
        std::string templ = (fs::temp_directory_path() / "office-test-XXXXXX").string();
        root = ::mkdtemp(templ.data());
        fs::create_directories(root / "bin");
        fs::create_directories(root / "tmp");
        fs::create_directories(root / "docs");
        const fs::path program = root / "bin" / "soffice";
        std::ofstream(program) << FAKE_SUITE;
        fs::permissions(program, fs::perms::owner_all);
        saved_path = common::env::get_or("PATH", "/usr/bin:/bin");
        saved_tmp = common::env::get("TMPDIR");
        common::env::set("PATH", (root / "bin").string() + ":" + saved_path);
        common::env::set("TMPDIR", (root / "tmp").string());
        common::env::set("FAKE_OFFICE_LOG", (root / "calls.log").string());
        set_mode(mode);
    }
    ~FakeSuite() {
        common::env::set("PATH", saved_path);
        if (saved_tmp)
            common::env::set("TMPDIR", *saved_tmp);
        else
            common::env::unset("TMPDIR");
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void set_mode(const std::string &mode) { common::env::set("FAKE_OFFICE_MODE", mode); }

    std::string doc(const std::string &name, const std::string &content = "document") {
        fs::path p = root / "docs" / name;
        std::ofstream(p) << content;
        return p.string();
    }
    // The recorded calls: one vector of "cwd=..." and "arg=..." lines per call.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        std::ifstream in(root / "calls.log");
        for (std::string line; std::getline(in, line);) {
            if (common::text::starts_with(line, "cwd=")) out.emplace_back();
            if (!out.empty()) out.back().push_back(line);
        }
        return out;
    }
    // Everything under tmp/ that is not the converter's profile or lock file.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(root / "tmp"); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == "profile") {
                it.disable_recursion_pending();
                continue;
            }
            if (it.depth() == 1 && it->path().filename() == "lock") continue;
            if (!it->is_directory())
                out.push_back(it->path().string());
            else if (common::text::starts_with(it->path().filename().string(), "docmill-pdf-"))
                out.push_back(it->path().string());
        }
        return out;
    }

    fs::path root;
    std::string saved_path;
    std::optional<std::string> saved_tmp;
};

}  // namespace office_test
