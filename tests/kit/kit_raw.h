// Raw clients of hubd inside a test host: the IPC client (tests/tools/ipcraw)
// on hubd's queue and the session-connect caller (tests/tools/scraw) on its
// listening endpoints. Replies are read as the layouts of header/vys_ipc.h.
//
//   ipc_client_msg m{};  VysIpcPut(m.System, "FAR");  m.Class = IPC_CLASS_PROGRAM;
//   kit::IpcReply r = kit::Ipc(host, IPC_CLIENT_ANNOUNCE, m);
//   EXPECT_EQ(r.type, IPC_CLIENT_ANNOUNCE_ACK);
//   EXPECT_EQ(kit::Text(r.As<ipc_client_ack_msg>().ClientId), "HUBSYS*root");
//
//   kit::ScAnswer a = kit::ScCall(host, 7201, {kit::ScWrite(bytes), kit::ScPause(150)});
//   EXPECT_EQ(a.hex, "1086000000000000");
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "../common/ipc_record.h"
#include "../common/wire_bytes.h"
#include "hostkit.h"
#include "vys_ipc.h"

namespace kit {

// The text of a received field, up to its NUL (at most N - 1 bytes).
template <size_t N> inline std::string Text(const char (&Field)[N]) { return std::string(Field, VysIpcTextLen(Field)); }
// The same for a byte field (host_descriptor), which may fill all N bytes.
template <size_t N> inline std::string Text(const unsigned char (&Field)[N])
{
    const char *p = reinterpret_cast<const char *>(Field);
    return std::string(p, strnlen(p, N));
}

using vys_fixture::HexOf;

// Runs Argv inside the host and hands each line of its standard output to Line.
hostkit::RunResult RunLines(const hostkit::Host &H, const std::vector<std::string> &Argv,
                            const hostkit::RunOptions &Ro, const std::function<void(const std::string &)> &Line);

// ---- hubd's queue --------------------------------------------------------------

std::string IpcRawProgram();

// One answer of the IPC client: the reply (type -1 without one) read as the
// layouts of header/vys_ipc.h with As<T>().
struct IpcReply : vys_fixture::IpcRecord {
    IpcReply() { type = -1; }
    int exit = -1;      // ipcraw's exit status: 0, 2 no reply in time, 1 failed
    int pid = 0;        // the sender's process id inside the host
    std::string err;
};

// ipcraw with its own arguments (raw sizes, versions and offsets), run as Uid:Gid.
IpcReply IpcRaw(const hostkit::Host &H, const std::vector<std::string> &Args, uid_t Uid = 0, gid_t Gid = 0);
// Several messages that one process sends in turn (hubd judges a request by
// the process that sent it; ipcraw's "@R.O" takes a field of an earlier
// reply, "@me" its own pid): the replies of those that wait, in order, each
// with the process's pid (at least one entry, for the pid and the exit).
std::vector<IpcReply> IpcRawSeq(const hostkit::Host &H, const std::vector<std::vector<std::string>> &Steps,
                                uid_t Uid = 0, gid_t Gid = 0);

struct IpcSend {
    bool ownPid = true;   // offset 16 (ReturnKey) gets the sender's own pid
    int waitMs = 5000;    // for the reply; 0 sends only
    int size = -1;        // bytes sent, MsgDest included (-1: the layout's size)
    int version = VYS_IPC_VERSION;
    uid_t uid = 0;
    gid_t gid = 0;
    // A request that only root may make: hubd takes it only when it can
    // confirm the sender, and a busy moment of the queue refuses it with
    // 11014. As root's programs do, such a refusal is sent again (a few times).
    bool confirm = false;
};

// The refusal of a request that hubd could not confirm: an answer whose
// result (at offset 16, or a listen-control answer's at 20) is 11014.
bool UnconfirmedRefusal(const IpcReply &R);

// ipcraw's arguments that send Msg (a layout of header/vys_ipc.h) as message Type.
template <class T> std::vector<std::string> IpcArgs(int Type, const T &Msg, const IpcSend &O = {})
{
    static_assert(sizeof(T) >= sizeof(ipc_msg));
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&Msg);
    size_t from = O.ownPid ? offsetof(ipc_msg_req, ReturnKey) + sizeof(pid_t) : sizeof(ipc_msg);
    std::vector<std::string> args = {"-t", std::to_string(Type), "-s", std::to_string(O.size < 0 ? sizeof(T) : O.size),
                                     "-V", std::to_string(O.version), "-w", std::to_string(O.waitMs)};
    if (!O.ownPid) args.push_back("-N");
    if (sizeof(T) > from) {
        args.push_back("-x");
        args.push_back(std::to_string(from) + "=" + HexOf(p + from, sizeof(T) - from));
    }
    return args;
}

// The same as a whole command, for Host::Spawn.
template <class T> std::vector<std::string> IpcCommand(int Type, const T &Msg, const IpcSend &O = {})
{
    std::vector<std::string> argv = {IpcRawProgram()};
    std::vector<std::string> args = IpcArgs(Type, Msg, O);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Sleeps Ms milliseconds (hubd_host.cpp).
void Pause(int Ms);

// Sends Msg as message Type and waits for the reply (O.waitMs).
template <class T> IpcReply Ipc(const hostkit::Host &H, int Type, const T &Msg, const IpcSend &O = {})
{
    IpcReply r = IpcRaw(H, IpcArgs(Type, Msg, O), O.uid, O.gid);
    for (int i = 1; O.confirm && i < 5 && UnconfirmedRefusal(r); ++i) {
        Pause(200);
        r = IpcRaw(H, IpcArgs(Type, Msg, O), O.uid, O.gid);
    }
    return r;
}

// ---- hubd's listening endpoints ------------------------------------------------------

std::string ScRawProgram();

// What a raw caller read.
struct ScAnswer {
    std::string hex;    // the bytes read, in hexadecimal
    std::string end;    // "eof", "reset" or "timeout"
    std::string writeEnd;   // "" when every write went whole, else "reset", "pipe" or "error"
    int exit = -1;
    std::string out;    // everything scraw said, for messages
};

// scraw's steps: one write (of given or filler bytes), a pause, shutting the writing side.
inline std::string ScWrite(const std::string &Bytes) { return "w:" + HexOf(Bytes); }
inline std::string ScFill(int Count) { return "f:" + std::to_string(Count); }   // Count filler bytes
inline std::string ScPause(int Ms) { return "p:" + std::to_string(Ms); }
inline const char ScShut[] = "s";

// Connects to Port on Addr, runs Steps, then reads for ReadMs.
ScAnswer ScCall(const hostkit::Host &H, int Port, const std::vector<std::string> &Steps, int ReadMs = 5000,
                const std::string &Addr = "127.0.0.1");

} // namespace kit
