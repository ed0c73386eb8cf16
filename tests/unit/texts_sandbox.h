// Runs a test body in a forked child inside a private mount namespace:
// /tmp is a fresh tmpfs, and /etc and /usr are overlays whose changes land in
// that tmpfs, so the real /etc, /tmp and /usr/adm are never touched. The
// child's gtest failures make it exit 1; the parent expects exit 0.
#pragma once

#include "../common/sandbox_gtest.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace texts_sandbox {

inline bool Overlay(const char *Dir, const char *Name) { return vys_sandbox::Overlay(Dir, Name); }

inline constexpr vys_sandbox::Layout kSetup = {
    .flags = 0, .tmp = true, .etcTmpfs = false, .etcOverlay = true, .usrOverlay = true, .devVys = false};

inline bool Enter() { return vys_sandbox::Enter(kSetup) == vys_sandbox::SB_OK; }

// Writes a whole file, creating it with mode 0644.
inline bool WriteFile(const std::string &Path, const std::string &Data)
{
    FILE *fp = fopen(Path.c_str(), "we");
    if (fp == nullptr) return false;
    bool ok = fwrite(Data.data(), 1, Data.size(), fp) == Data.size();
    return fclose(fp) == 0 && ok;
}

inline std::string ReadFile(const std::string &Path)
{
    std::string out;
    FILE *fp = fopen(Path.c_str(), "re");
    if (fp == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    fclose(fp);
    return out;
}

// One 80-byte record: Text padded with blanks (or NULs) to 80 bytes.
inline std::string Record(const std::string &Text, char Fill = ' ')
{
    std::string r = Text.substr(0, 80);
    r.resize(80, Fill);
    return r;
}

// Runs Body in the sandbox; fails the calling test when the child fails,
// dies, or runs longer than TimeoutS seconds.
inline void Sandboxed(const std::function<void()> &Body, unsigned TimeoutS = 30)
{
    vys_sandbox::RunTest(kSetup, Body, TimeoutS);
}

} // namespace texts_sandbox
