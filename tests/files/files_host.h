// A private host for the record-file tests: private IPC and mount
// namespaces with fresh /dev/vys and /tmp, hubd's queue played by the queue
// fixture, hubd's hand-over of the endpoint done by the test as root, and a
// real FILEHOST process with the site program stand-in under its JXROOT.
#pragma once

#include "../common/session_fixture.h"

#include "../common/hubq_client.h"
#include "vys_fdpass.h"
#include "vys_ipc.h"

#include <arpa/inet.h>
#include <cstddef>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <vector>

#ifndef FH_FILEHOST
#error "FH_FILEHOST must name the FILEHOST program"
#endif
#ifndef FH_FTYPE
#error "FH_FTYPE must name the site program stand-in"
#endif

namespace fh {

using vys_fixture::AcceptOne;
using vys_fixture::Bytes;
using vys_fixture::Cat;
using vys_fixture::ClientAck;
using vys_fixture::Exists;
using vys_fixture::HandOver;
using vys_fixture::Join;
using vys_fixture::Listener;
using vys_fixture::ManagerAck;
using vys_fixture::Proc;
using vys_fixture::ReadFull;
using vys_fixture::ReadMessage;
using vys_fixture::Rules;
using vys_fixture::Spawn;
using vys_fixture::StartBothEnds;
using vys_fixture::WaitRecord;
using vys_fixture::WriteFull;
using vys_fixture::HUBD_FD;
using vys_fixture::CLIENT_SESSION;
using vys_fixture::SERVER_SESSION;

inline Bytes B(const char *s) { return Bytes(s, s + strlen(s)); }
inline Bytes B(std::initializer_list<int> v)
{
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}
inline std::string S(const Bytes &b) { return std::string(b.begin(), b.end()); }

inline const char Root[] = "/tmp/jxroot";
inline const char Files[] = "/tmp/files";   // record files live here

// Body in a private host with FILEHOST's root (the site program stand-in
// under bin/) and the record file folder made.
inline std::string InPrivateHost(const std::function<std::string()> &body)
{
    return vys_fixture::InPrivateHost([&]() -> std::string {
        if (mkdir(Root, 0755) != 0 || mkdir((std::string(Root) + "/bin").c_str(), 0755) != 0) return "root";
        if (symlink(FH_FTYPE, (std::string(Root) + "/bin/FILEHOST.FTYPE").c_str()) != 0) return "site program";
        if (mkdir(Files, 0755) != 0) return "files dir";
        setenv("JXROOT", Root, 1);
        return body();
    });
}

// A real FILEHOST process with its standard output thrown away (or on Out,
// or closed) and its standard error kept in /tmp/filehost.err.
struct Filehost {
    enum { NULL_OUT = -2, CLOSED_OUT = -1 };
    pid_t pid = -1;
    int status = -1;
    int Out = NULL_OUT;

    std::string Start()
    {
        fflush(stdout);
        fflush(stderr);
        pid = fork();
        if (pid < 0) return "fork";
        if (pid == 0) {
            int out = Out == NULL_OUT ? open("/dev/null", O_WRONLY) : Out;
            int err = open("/tmp/filehost.err", O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (Out == CLOSED_OUT) {
                close(1);
            } else if (out < 0 || dup2(out, 1) != 1) {
                _exit(126);
            }
            if (err < 0 || dup2(err, 2) != 2 || chdir(Files) != 0) _exit(126);
            execl(FH_FILEHOST, "FILEHOST", static_cast<char *>(nullptr));
            _exit(127);
        }
        return "";
    }
    // Waits (bounded) for the end; true when it ended by itself.
    bool Wait(int Ms = 10000) { return vys_sandbox::WaitEnded(&pid, &status, Ms); }
    ~Filehost()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

// Starts FILEHOST and hands it one end of a loopback TCP connection after
// its announce; *Client is the other end, past the 22-byte accept block.
inline std::string ConnectFilehost(HubqFixture &fx, Filehost &fh, int *Client)
{
    std::string e = fx.Start(Rules({ManagerAck()}), "/tmp/rec");
    if (!e.empty()) return e;
    if (!(e = fh.Start()).empty()) return e;
    int port = 0;
    int lsn = Listener(&port);
    if (lsn < 0) return "listener";
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (c < 0 || connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return "connect";
    int s = AcceptOne(lsn);
    close(lsn);
    if (s < 0) return "accept";
    if (!WaitRecord(fx, IPC_SERVER_ACK)) return "no server ack from FILEHOST";
    int rc = HandOver(s);
    close(s);
    if (rc != 0) return "hand-over " + std::to_string(rc);
    uint8_t block[22];
    if (!ReadFull(c, block, sizeof block)) return "no accept block";
    const uint8_t want[22] = {0, 0, 0, 0, 0, 0, 0, 14};
    if (memcmp(block, want, sizeof want) != 0) return "not an accept block";
    *Client = c;
    return "";
}

inline std::string ReadText(const std::string &Path)
{
    std::string s;
    FILE *f = fopen(Path.c_str(), "re");
    if (!f) return "<missing>";
    int ch;
    while ((ch = fgetc(f)) != EOF) s.push_back(static_cast<char>(ch));
    fclose(f);
    return s;
}

// One request as iox must send it and the reply the called host gives.
struct Exchange {
    const char *name;
    Bytes request, reply;
};

inline Bytes H(std::initializer_list<int> v) { return B(v); }

// The called host answers the session connect itself and then plays the
// file service from Script; Client runs the iox calls (connecting as "usr"
// without a password).
inline void WithScriptedHost(const std::vector<Exchange> &Script, const std::function<std::string()> &Client)
{
    std::string r = InPrivateHost([&]() -> std::string {
        int port = 0;
        int lsn = Listener(&port);
        HUBQ_CHECK(lsn >= 0);
        HubqFixture fx;
        HUBQ_CHECK_EQ(fx.Start(Rules({ClientAck(port)}), "/tmp/rec"), std::string());
        Proc client = Spawn([&]() -> std::string {
            setenv("QUANLINEID", "171", 1);
            return Client();
        });
        int fd = AcceptOne(lsn);
        close(lsn);
        HUBQ_CHECK(fd >= 0);
        std::string failure;
        Bytes m;
        HUBQ_CHECK(ReadMessage(fd, &m));   // the session connect
        HUBQ_CHECK(WriteFull(fd, H({0, 0, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
        for (const Exchange &x : Script) {
            if (!ReadMessage(fd, &m)) {
                failure = std::string(x.name) + ": no request";
                break;
            }
            if (m != x.request) {
                failure = std::string(x.name) + ": request differs: '" + S(m) + "'";
                break;
            }
            if (!WriteFull(fd, x.reply)) {
                failure = std::string(x.name) + ": reply";
                break;
            }
        }
        std::string msg = Join(client, 10);   // a client that fails without a word: "child failed"
        close(fd);
        HUBQ_CHECK_EQ(failure, std::string());
        HUBQ_CHECK_EQ(msg, std::string());
        for (const HubqRecord &rec : fx.Records())
            if (rec.type == IPC_CLIENT_ANNOUNCE)
                HUBQ_CHECK_EQ(rec.Str(offsetof(ipc_client_msg, Userid), 51), std::string("usr"));   // no password: no comma
        return "";
    });
    EXPECT_EQ(r, "");
}

} // namespace fh
