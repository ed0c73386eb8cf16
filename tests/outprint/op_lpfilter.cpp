// The printer of the test's line printer daemon: its input filter ("if" of
// /etc/printcap). It records, in /tmp/lpd-record, each job it is given under
// the name of the job's control file (the second line of the daemon's lock
// file in the spool directory, its working directory):
//   <cf>.args   its arguments, one line
//   <cf>.data   the bytes it was given
// and exits 0, so that the daemon takes the job as printed.
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    std::string cf = "unknown";
    {
        std::ifstream lock("lock");
        std::string pid;
        std::getline(lock, pid);
        std::getline(lock, cf);
    }
    const std::string base = "/tmp/lpd-record/" + cf;
    std::string data;
    char buf[4096];
    ssize_t n;
    while ((n = read(0, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    std::ofstream(base + ".data", std::ios::binary) << data;
    std::string args;
    for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
    // Written last: a reader that sees it finds the data whole.
    std::ofstream(base + ".args.tmp") << args << "\n";
    return rename((base + ".args.tmp").c_str(), (base + ".args").c_str()) == 0 ? 0 : 1;
}
