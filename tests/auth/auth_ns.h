// Test helpers: temp files, and a forked child with private mounts in which
// /etc is an overlay (changes stay in the child) and /tmp a fresh tmpfs, so a
// test can install users, shadow entries and PAM services without touching
// the machine.
#pragma once

#include "../common/sandbox.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline bool WriteFile(const std::string &Path, const std::string &Text, mode_t Mode = 0600)
{
    int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Mode);
    if (fd < 0) return false;
    bool ok = write(fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    ok = fchmod(fd, Mode) == 0 && ok;
    return close(fd) == 0 && ok;
}

inline bool AppendFile(const std::string &Path, const std::string &Text)
{
    int fd = open(Path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    return close(fd) == 0 && ok;
}

// Writes Text to a new file beside Path and renames it over Path.
inline bool ReplaceFile(const std::string &Path, const std::string &Text, mode_t Mode = 0600)
{
    std::string tmp = Path + ".new";
    return WriteFile(tmp, Text, Mode) && rename(tmp.c_str(), Path.c_str()) == 0;
}

// A temp directory, removed with its files at the end of the scope.
class TempDir {
public:
    TempDir()
    {
        char t[] = "/tmp/vys-auth-XXXXXX";
        if (mkdtemp(t) != nullptr) path_ = t;
    }
    ~TempDir()
    {
        if (!path_.empty()) {
            std::string cmd = "rm -rf '" + path_ + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }
    std::string operator/(const char *Name) const { return path_ + "/" + Name; }
    const std::string &path() const { return path_; }
private:
    std::string path_;
};

// Runs Body in a forked child with a private /etc overlay and /tmp. Body
// returns "" on success or what went wrong; that text is returned here
// ("child ..." when the child failed itself). Bounded to 60 seconds.
inline std::string RunWithPrivateEtc(const std::function<std::string()> &Body)
{
    return vys_sandbox::RunText(vys_sandbox::Layout{.flags = 0, .tmp = true, .etcTmpfs = false, .etcOverlay = true,
                                                   .usrOverlay = false, .devVys = false},
                                Body, 60);
}
