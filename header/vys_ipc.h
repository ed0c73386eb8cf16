// Messages on hubd's System V queue, and the calls that find the queue and
// send and receive on it.
//
// Every message is host byte order with the platform's natural alignment and
// starts with the same three fields (MsgDest, MsgType, MsgVersion). Sizes are
// those passed to the queue calls: they include the 8-byte MsgDest, which the
// kernel takes as the queue type. Requests to hubd have MsgDest 1 and carry the
// requester's process id at offset 16 (ReturnKey); hubd addresses the reply to
// that id. Text fields are NUL-terminated: a field of 51 bytes holds at most
// 50 characters. A receiver never trusts a text field to be terminated: it
// reads it with VysIpcText.
#pragma once

#include <cstddef>
#include <cstring>
#include <sys/types.h>

#include "vys_types.h"

enum : int {
    VYS_IPC_VERSION = 14,
    VYS_IPC_TO_HUBD = 1,          // MsgDest of every message for hubd
    VYS_IPC_KEY_BASE = (int)0xAAAA0000u,   // + instance number, unless HUBDQ is set
    VYS_IPC_MODE = 0660,          // owner root, group the installation's group
};

// Message types.
enum : int {
    IPC_CLIENT_ANNOUNCE = 1,
    IPC_SERVER_ANNOUNCE = 2,
    IPC_SERVER_ACK = 3,
    IPC_SERVER_NAK = 4,
    IPC_MANAGER_TIMEOUT = 5,
    IPC_MANAGER_ACK = 6,
    IPC_MANAGER_NAK = 7,
    IPC_FREE_RESOURCE = 8,
    IPC_POLL_SIGNAL = 9,
    IPC_TIMER_SIGNAL = 10,
    IPC_WRAP_UP = 11,
    IPC_CLIENT_ANNOUNCE_ACK = 12,
    IPC_INCOMPATIBLE = 13,
    IPC_LINEID_REQUEST = 14,
    IPC_LINEID_ACK = 15,
    IPC_LINEID_NAK = 16,
    IPC_GET_DBASE_PATH = 17,
    IPC_GET_DBASE_PATH_ACK = 18,
    IPC_SERVER_REJECT = 19,
    IPC_SERVER_REJECT_RES = 20,
    IPC_KVL_SESSION_REQ = 21,
    IPC_KVL_SESSION_REL = 22,
    IPC_KVL_SESSION_ACK = 23,
    IPC_KVL_SESSION_NAK = 24,
    IPC_START_LOCAL = 25,
    IPC_START_LOCAL_ACK = 26,
    IPC_HD_TRACE = 27,
    IPC_REGISTER_GROUPID = 28,
    IPC_GET_LINEIDNUM = 29,
    IPC_GET_LINEIDNUM_ACK = 30,
    IPC_REGISTER_LINEID = 31,
    IPC_REGISTER_LINEID_ACK = 32,
    IPC_REGISTER_LINEID_NAK = 33,
    IPC_REGISTER_TERMCTL = 34,
    IPC_DEREGISTER_TERMCTL = 35,
    IPC_INIT_LEVEL = 36,
    IPC_LISTEN_CTRL = 37,
    IPC_LISTEN_CTRL_ACK = 38,
    IPC_SYSNAME_REQUEST = 39,
    IPC_SYSNAME_RESPONSE = 40,
    IPC_MAX_TYPE = 40,
};

enum VYS_TERMTYPE : int { VysChar = 0, VysZDX = 1, VysTelnet = 2, VysUnknown = 3 };
// Scoped: Stop, Start and Status are too common to be global names.
enum class LSTN_CMD : int { Stop = 0, Start = 1, Status = 2 };
enum LSTN_STATUS : int { NotListening = 0, Listening = 1 };

// ipc_client_msg.Class
enum : uchar { IPC_CLASS_TERMINAL = 1, IPC_CLASS_PROGRAM = 2 };
// ipc_server_msg.Flags
enum : int { IPC_SRV_SECONDS = 0x01, IPC_SRV_NOCASE_ACCOUNT = 0x02, IPC_SRV_NOCASE_USERID = 0x04,
             IPC_SRV_NOCASE_SERVER = 0x08 };

// Header alone: POLL SIGNAL, TIMER SIGNAL, WRAP UP, INCOMPATIBLE.
struct ipc_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
};

// The general request: header and return key.
struct ipc_msg_req {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
};

// MANAGER TIMEOUT, MANAGER NAK (MsgInfo = result code).
struct ipc_ack_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int MsgInfo;
};

// CLIENT ANNOUNCE.
struct ipc_client_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    char System[51];
    char Userid[51];
    char Account[51];
    char ServerName[51];
    char ClientId[51];
    char Lineid[51];
    uchar Class;
    int AltHost;
    int ResourceNumber;
    int Flags;
    int Timeout;       // minutes
    char ThisUserid[51];
    char ThisGroupid[51];
};

// CLIENT ANNOUNCE ACK.
struct ipc_client_ack_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int MsgInfo;       // session number
    char Userid[51];
    char Account[51];
    host_descriptor Local;
    host_descriptor Dest;
    ROUTE_FILE_TYPE EntryType;
    char QSystem[51];
    char ClientId[51];
    int AltHost;
};

// SERVER ANNOUNCE.
struct ipc_server_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    int Timeout;       // seconds with IPC_SRV_SECONDS, else minutes
    int Flags;
    char DBaseName[51];
    char Userid[51];
    char Account[51];
    char ServerName[51];
};

// MANAGER ACK.
struct ipc_daemon_ack_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    int MsgInfo;       // session number
    short TransportChannel;
    short StrPipeChannel;
    int SoftwareIndex;
    int HardwareIndex;
    int EndPoint;
    int ConnectFlags;
    char ClientId[51];
    char Lineid[51];
    char Device[50];
};

// SERVER ACK, SERVER NAK.
struct ipc_server_ack_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    short TransportChannel;
    uchar SoftwareIndex;
    int EndPoint;
};

// FREE RESOURCE.
struct ipc_free_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int MsgResourceNumber;
    pid_t Pid;
};

// LINEID REQUEST, and the init-level request (type 36) with a line id in Lineidnum.
struct ipc_lineid_req_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    char Lineidnum[51];
};

// LINEID ACK / NAK.
struct ipc_lineid_res_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int Reason;
    char Lineid[51];
};

// GET DATABASE PATH.
struct ipc_getdbasepath_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    char System[51];
};

struct ipc_getdbasepath_ack {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int RetCode;
    char Path[101];
};

// SERVER REJECT.
struct ipc_serverrej_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    char DBaseName[51];
    char Userid[51];
    char Account[51];
    char ServerName[51];
    char RejectText[41];
};

struct ipc_serverrej_res_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int Reason;
};

// KVL SESSION request, release and their answers.
struct ipc_kvl_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    int KVLService;
    char Source[50];
    char Destination[50];
    char ErrorString[80];
};

// START LOCAL PROCESS.
struct ipc_start_quan {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    char Dest[51];
    char Dbase[51];
    char Userid[51];
    char ThisUserid[51];
    char Account[51];
    char Arg[81];
};

struct ipc_start_quan_ack {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int ErrCode;
};

// VYS_HD_TRACE.
struct ipc_hd_trace_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int Level;
    int Client;
    int Resource;
    int Server;
};

// REGISTER GROUPID.
struct ipc_reg_gid {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t Pid;
    int MsgResourceRef;
    int GroupId;
};

// GET LINEIDNUM.
struct ipc_get_lineidnum {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    int GroupId;
};

struct ipc_get_lineidnum_ack {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int RetCode;
    int Lineidnum;
    VYS_TERMTYPE TermType;
    VYS_FLAGS ZdxFlags;
};

// REGISTER LINEID.
struct ipc_reg_lineid {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t Pid;
    char Lineid[50];
};

struct ipc_reg_lineid_ack {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int Reason;
    int ResourceNumber;
};

// REGISTER TERMINAL CONTROL PID.
struct ipc_alloc_term_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;   // the terminal-control process
    int Lineidnum;
};

// DEREGISTER TERMINAL CONTROL PID.
struct ipc_dereg_pid_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    int ResourceNumber;
};

// STOP/START LISTENING.
struct ipc_ctrl_listen {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
    LSTN_CMD Command;
    char Lstn[51];     // empty: all listening entries
};

struct ipc_ctrl_listen_ack {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    LSTN_STATUS Status;
    int RetCode;
};

// SYSTEM NAME REQUEST and its answer.
struct ipc_sysname_req_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    pid_t ReturnKey;
};

struct ipc_sysname_res_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int Reason;
    char SysName[51];
};

// Declared layouts without a type number.
struct ipc_free2_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int MsgResourceNumber;
    pid_t Pid;
    char Reason[41];
};

struct ipc_tabler_msg {
    long MsgDest;
    int MsgType;
    int MsgVersion;
    int Request;
};

// Receive buffer: every layout. All members share the header as their common
// initial sequence, so Hdr may be read whatever member was received.
union ipc_msgs {
    ipc_msg Hdr;
    ipc_msg_req Req;
    ipc_ack_msg Ack;
    ipc_client_msg Client;
    ipc_client_ack_msg ClientAck;
    ipc_server_msg Server;
    ipc_daemon_ack_msg DaemonAck;
    ipc_server_ack_msg ServerAck;
    ipc_free_msg Free;
    ipc_lineid_req_msg LineidReq;
    ipc_lineid_res_msg LineidRes;
    ipc_getdbasepath_msg GetDbPath;
    ipc_getdbasepath_ack GetDbPathAck;
    ipc_serverrej_msg ServerRej;
    ipc_serverrej_res_msg ServerRejRes;
    ipc_kvl_msg Kvl;
    ipc_start_quan StartQuan;
    ipc_start_quan_ack StartQuanAck;
    ipc_hd_trace_msg HdTrace;
    ipc_reg_gid RegGid;
    ipc_get_lineidnum GetLineidnum;
    ipc_get_lineidnum_ack GetLineidnumAck;
    ipc_reg_lineid RegLineid;
    ipc_reg_lineid_ack RegLineidAck;
    ipc_alloc_term_msg AllocTerm;
    ipc_dereg_pid_msg DeregPid;
    ipc_ctrl_listen CtrlListen;
    ipc_ctrl_listen_ack CtrlListenAck;
    ipc_sysname_req_msg SysnameReq;
    ipc_sysname_res_msg SysnameRes;
    ipc_free2_msg Free2;
    ipc_tabler_msg Tabler;
};

enum : int { VYS_IPC_MAX_MSG = 680 };

// Sizes and offsets are the contract with hubd and between library versions.
static_assert(sizeof(long) == 8 && sizeof(int) == 4 && sizeof(pid_t) == 4 && sizeof(short) == 2);
#define VYS_IPC_AT(T, F, O) static_assert(offsetof(T, F) == (O), #T "." #F)
VYS_IPC_AT(ipc_msg, MsgDest, 0);
VYS_IPC_AT(ipc_msg, MsgType, 8);
VYS_IPC_AT(ipc_msg, MsgVersion, 12);
static_assert(sizeof(ipc_msg) == 16);
VYS_IPC_AT(ipc_msg_req, ReturnKey, 16);
static_assert(sizeof(ipc_msg_req) == 24);
VYS_IPC_AT(ipc_ack_msg, MsgInfo, 16);
static_assert(sizeof(ipc_ack_msg) == 24);

VYS_IPC_AT(ipc_client_msg, ReturnKey, 16);
VYS_IPC_AT(ipc_client_msg, System, 20);
VYS_IPC_AT(ipc_client_msg, Userid, 71);
VYS_IPC_AT(ipc_client_msg, Account, 122);
VYS_IPC_AT(ipc_client_msg, ServerName, 173);
VYS_IPC_AT(ipc_client_msg, ClientId, 224);
VYS_IPC_AT(ipc_client_msg, Lineid, 275);
VYS_IPC_AT(ipc_client_msg, Class, 326);
VYS_IPC_AT(ipc_client_msg, AltHost, 328);
VYS_IPC_AT(ipc_client_msg, ResourceNumber, 332);
VYS_IPC_AT(ipc_client_msg, Flags, 336);
VYS_IPC_AT(ipc_client_msg, Timeout, 340);
VYS_IPC_AT(ipc_client_msg, ThisUserid, 344);
VYS_IPC_AT(ipc_client_msg, ThisGroupid, 395);
static_assert(sizeof(ipc_client_msg) == 448);

VYS_IPC_AT(ipc_client_ack_msg, MsgInfo, 16);
VYS_IPC_AT(ipc_client_ack_msg, Userid, 20);
VYS_IPC_AT(ipc_client_ack_msg, Account, 71);
VYS_IPC_AT(ipc_client_ack_msg, Local, 124);
VYS_IPC_AT(ipc_client_ack_msg, Dest, 344);
VYS_IPC_AT(ipc_client_ack_msg, EntryType, 564);
VYS_IPC_AT(ipc_client_ack_msg, QSystem, 568);
VYS_IPC_AT(ipc_client_ack_msg, ClientId, 619);
VYS_IPC_AT(ipc_client_ack_msg, AltHost, 672);
static_assert(sizeof(ipc_client_ack_msg) == 680);

VYS_IPC_AT(ipc_server_msg, ReturnKey, 16);
VYS_IPC_AT(ipc_server_msg, Timeout, 20);
VYS_IPC_AT(ipc_server_msg, Flags, 24);
VYS_IPC_AT(ipc_server_msg, DBaseName, 28);
VYS_IPC_AT(ipc_server_msg, Userid, 79);
VYS_IPC_AT(ipc_server_msg, Account, 130);
VYS_IPC_AT(ipc_server_msg, ServerName, 181);
static_assert(sizeof(ipc_server_msg) == 232);

VYS_IPC_AT(ipc_daemon_ack_msg, ReturnKey, 16);
VYS_IPC_AT(ipc_daemon_ack_msg, MsgInfo, 20);
VYS_IPC_AT(ipc_daemon_ack_msg, TransportChannel, 24);
VYS_IPC_AT(ipc_daemon_ack_msg, StrPipeChannel, 26);
VYS_IPC_AT(ipc_daemon_ack_msg, SoftwareIndex, 28);
VYS_IPC_AT(ipc_daemon_ack_msg, HardwareIndex, 32);
VYS_IPC_AT(ipc_daemon_ack_msg, EndPoint, 36);
VYS_IPC_AT(ipc_daemon_ack_msg, ConnectFlags, 40);
VYS_IPC_AT(ipc_daemon_ack_msg, ClientId, 44);
VYS_IPC_AT(ipc_daemon_ack_msg, Lineid, 95);
VYS_IPC_AT(ipc_daemon_ack_msg, Device, 146);
static_assert(sizeof(ipc_daemon_ack_msg) == 200);

VYS_IPC_AT(ipc_server_ack_msg, ReturnKey, 16);
VYS_IPC_AT(ipc_server_ack_msg, TransportChannel, 20);
VYS_IPC_AT(ipc_server_ack_msg, SoftwareIndex, 22);
VYS_IPC_AT(ipc_server_ack_msg, EndPoint, 24);
static_assert(sizeof(ipc_server_ack_msg) == 32);

VYS_IPC_AT(ipc_free_msg, MsgResourceNumber, 16);
VYS_IPC_AT(ipc_free_msg, Pid, 20);
static_assert(sizeof(ipc_free_msg) == 24);

VYS_IPC_AT(ipc_lineid_req_msg, ReturnKey, 16);
VYS_IPC_AT(ipc_lineid_req_msg, Lineidnum, 20);
static_assert(sizeof(ipc_lineid_req_msg) == 72);
VYS_IPC_AT(ipc_lineid_res_msg, Reason, 16);
VYS_IPC_AT(ipc_lineid_res_msg, Lineid, 20);
static_assert(sizeof(ipc_lineid_res_msg) == 72);

VYS_IPC_AT(ipc_getdbasepath_msg, ReturnKey, 16);
VYS_IPC_AT(ipc_getdbasepath_msg, System, 20);
static_assert(sizeof(ipc_getdbasepath_msg) == 72);
VYS_IPC_AT(ipc_getdbasepath_ack, RetCode, 16);
VYS_IPC_AT(ipc_getdbasepath_ack, Path, 20);
static_assert(sizeof(ipc_getdbasepath_ack) == 128);

VYS_IPC_AT(ipc_serverrej_msg, ReturnKey, 16);
VYS_IPC_AT(ipc_serverrej_msg, DBaseName, 20);
VYS_IPC_AT(ipc_serverrej_msg, Userid, 71);
VYS_IPC_AT(ipc_serverrej_msg, Account, 122);
VYS_IPC_AT(ipc_serverrej_msg, ServerName, 173);
VYS_IPC_AT(ipc_serverrej_msg, RejectText, 224);
static_assert(sizeof(ipc_serverrej_msg) == 272);
VYS_IPC_AT(ipc_serverrej_res_msg, Reason, 16);
static_assert(sizeof(ipc_serverrej_res_msg) == 24);

VYS_IPC_AT(ipc_kvl_msg, ReturnKey, 16);
VYS_IPC_AT(ipc_kvl_msg, KVLService, 20);
VYS_IPC_AT(ipc_kvl_msg, Source, 24);
VYS_IPC_AT(ipc_kvl_msg, Destination, 74);
VYS_IPC_AT(ipc_kvl_msg, ErrorString, 124);
static_assert(sizeof(ipc_kvl_msg) == 208);

VYS_IPC_AT(ipc_start_quan, ReturnKey, 16);
VYS_IPC_AT(ipc_start_quan, Dest, 20);
VYS_IPC_AT(ipc_start_quan, Dbase, 71);
VYS_IPC_AT(ipc_start_quan, Userid, 122);
VYS_IPC_AT(ipc_start_quan, ThisUserid, 173);
VYS_IPC_AT(ipc_start_quan, Account, 224);
VYS_IPC_AT(ipc_start_quan, Arg, 275);
static_assert(sizeof(ipc_start_quan) == 360);
VYS_IPC_AT(ipc_start_quan_ack, ErrCode, 16);
static_assert(sizeof(ipc_start_quan_ack) == 24);

VYS_IPC_AT(ipc_hd_trace_msg, Level, 16);
VYS_IPC_AT(ipc_hd_trace_msg, Client, 20);
VYS_IPC_AT(ipc_hd_trace_msg, Resource, 24);
VYS_IPC_AT(ipc_hd_trace_msg, Server, 28);
static_assert(sizeof(ipc_hd_trace_msg) == 32);

VYS_IPC_AT(ipc_reg_gid, Pid, 16);
VYS_IPC_AT(ipc_reg_gid, MsgResourceRef, 20);
VYS_IPC_AT(ipc_reg_gid, GroupId, 24);
static_assert(sizeof(ipc_reg_gid) == 32);

VYS_IPC_AT(ipc_get_lineidnum, ReturnKey, 16);
VYS_IPC_AT(ipc_get_lineidnum, GroupId, 20);
static_assert(sizeof(ipc_get_lineidnum) == 24);
VYS_IPC_AT(ipc_get_lineidnum_ack, RetCode, 16);
VYS_IPC_AT(ipc_get_lineidnum_ack, Lineidnum, 20);
VYS_IPC_AT(ipc_get_lineidnum_ack, TermType, 24);
VYS_IPC_AT(ipc_get_lineidnum_ack, ZdxFlags, 28);
static_assert(sizeof(ipc_get_lineidnum_ack) == 32);

VYS_IPC_AT(ipc_reg_lineid, Pid, 16);
VYS_IPC_AT(ipc_reg_lineid, Lineid, 20);
static_assert(sizeof(ipc_reg_lineid) == 72);
VYS_IPC_AT(ipc_reg_lineid_ack, Reason, 16);
VYS_IPC_AT(ipc_reg_lineid_ack, ResourceNumber, 20);
static_assert(sizeof(ipc_reg_lineid_ack) == 24);

VYS_IPC_AT(ipc_alloc_term_msg, ReturnKey, 16);
VYS_IPC_AT(ipc_alloc_term_msg, Lineidnum, 20);
static_assert(sizeof(ipc_alloc_term_msg) == 24);
VYS_IPC_AT(ipc_dereg_pid_msg, ReturnKey, 16);
VYS_IPC_AT(ipc_dereg_pid_msg, ResourceNumber, 20);
static_assert(sizeof(ipc_dereg_pid_msg) == 24);

VYS_IPC_AT(ipc_ctrl_listen, ReturnKey, 16);
VYS_IPC_AT(ipc_ctrl_listen, Command, 20);
VYS_IPC_AT(ipc_ctrl_listen, Lstn, 24);
static_assert(sizeof(ipc_ctrl_listen) == 80);
VYS_IPC_AT(ipc_ctrl_listen_ack, Status, 16);
VYS_IPC_AT(ipc_ctrl_listen_ack, RetCode, 20);
static_assert(sizeof(ipc_ctrl_listen_ack) == 24);

VYS_IPC_AT(ipc_sysname_req_msg, ReturnKey, 16);
static_assert(sizeof(ipc_sysname_req_msg) == 24);
VYS_IPC_AT(ipc_sysname_res_msg, Reason, 16);
VYS_IPC_AT(ipc_sysname_res_msg, SysName, 20);
static_assert(sizeof(ipc_sysname_res_msg) == 72);

VYS_IPC_AT(ipc_free2_msg, MsgResourceNumber, 16);
VYS_IPC_AT(ipc_free2_msg, Pid, 20);
VYS_IPC_AT(ipc_free2_msg, Reason, 24);
static_assert(sizeof(ipc_free2_msg) == 72);
VYS_IPC_AT(ipc_tabler_msg, Request, 16);
static_assert(sizeof(ipc_tabler_msg) == 24);

static_assert(sizeof(ipc_msgs) == VYS_IPC_MAX_MSG);
#undef VYS_IPC_AT

// ---- The catalogue: one row per message type --------------------------------
//
// Every fact of a type that more than one place needs lives in its row: the
// library's trace, the size checks and hubd's version check, garbage
// collection and dispatch read it from here. A new type is one row here and,
// where hubd serves it, one row of hubd's dispatch with its handler.

// Row flags.
enum : int {
    IPC_T_TO_HUBD = 0x01,       // sent to hubd (MsgDest 1), which serves it; any other type is a reply
    IPC_T_RETURNKEY = 0x02,     // the pid at offset 16 is the requester's return key (traced as the sender)
    IPC_T_ANSWERED = 0x04,      // the requester waits for an answer: a refusal is answered, never dropped
    IPC_T_VERSIONREPLY = 0x08,  // of another version, it is answered with type 13 to the pid at offset 16
};

struct ipc_type_row {
    int Type;
    int Size;                // layout size, MsgDest included
    const char *TraceName;   // the IPC trace's name ("UNKNOWN" where null)
    const char *EventName;   // hubd's version-check events ("None" where null)
    const char *GcName;      // hubd's garbage collection, which re-sends a reply to a living
                             // process and drops it for a dead one ("Unknown" where null)
    int Flags;
};

namespace vys_ipc_rows {
enum : int {
    REQ = IPC_T_TO_HUBD | IPC_T_RETURNKEY | IPC_T_ANSWERED | IPC_T_VERSIONREPLY,   // a request and its answer
    REP = 0,                                                                        // a reply to a process
};
} // namespace vys_ipc_rows

// Indexed by type; row 0 stands for every number without a type.
inline constexpr ipc_type_row VysIpcCatalogue[IPC_MAX_TYPE + 1] = {
#define VYS_IPC_ROW(T, L, Trace, Event, Gc, F) \
    {.Type = T, .Size = static_cast<int>(sizeof(L)), .TraceName = Trace, .EventName = Event, .GcName = Gc, .Flags = F}
    {.Type = 0, .Size = 0, .TraceName = nullptr, .EventName = nullptr, .GcName = nullptr, .Flags = 0},
    VYS_IPC_ROW(IPC_CLIENT_ANNOUNCE, ipc_client_msg, "CLIENT ANNOUNCE", "Client Announce", nullptr,
                vys_ipc_rows::REQ),
    VYS_IPC_ROW(IPC_SERVER_ANNOUNCE, ipc_server_msg, "SERVER ANNOUNCE", "Server Announce", nullptr,
                vys_ipc_rows::REQ),
    VYS_IPC_ROW(IPC_SERVER_ACK, ipc_server_ack_msg, "SERVER ACK", "Server Announce Ack", nullptr,
                IPC_T_TO_HUBD | IPC_T_RETURNKEY),
    VYS_IPC_ROW(IPC_SERVER_NAK, ipc_server_ack_msg, "SERVER NAK", "Server Announce Nak", nullptr,
                IPC_T_TO_HUBD | IPC_T_RETURNKEY),
    VYS_IPC_ROW(IPC_MANAGER_TIMEOUT, ipc_ack_msg, "MANAGER TIMEOUT", "VYS_MANAGER_TIMEOUT", "Manager timeout",
                vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_MANAGER_ACK, ipc_daemon_ack_msg, "MANAGER ACK", "VYS_MANAGER_ACK", "Manager Ack",
                vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_MANAGER_NAK, ipc_ack_msg, "MANAGER NAK", "VYS_MANAGER_NAK", "MANAGER NAK", vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_FREE_RESOURCE, ipc_free_msg, "FREE RESOURCE", "VYS_FREE_RESOURCE", nullptr, IPC_T_TO_HUBD),
    VYS_IPC_ROW(IPC_POLL_SIGNAL, ipc_msg, "POLL SIGNAL", "POLL signalled", nullptr, IPC_T_TO_HUBD),
    VYS_IPC_ROW(IPC_TIMER_SIGNAL, ipc_msg, "TIMER SIGNAL", "Timer event", nullptr, IPC_T_TO_HUBD),
    VYS_IPC_ROW(IPC_WRAP_UP, ipc_msg, "WRAP UP SESSION MANAGER", "Wrap up HUBD", nullptr, IPC_T_TO_HUBD),
    VYS_IPC_ROW(IPC_CLIENT_ANNOUNCE_ACK, ipc_client_ack_msg, "CLIENT ANNOUNCE ACK", "Client Announce Ack",
                "Client announce ack", vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_INCOMPATIBLE, ipc_msg, "INCOMPATIBLE LIBARARY AND SESSSION MANAGER",
                "Incompatible IPC Message Version", "Incompatible Library and Sesssion Manager", vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_LINEID_REQUEST, ipc_lineid_req_msg, "LINEID REQUEST", "Decrypt LINEID", nullptr,
                vys_ipc_rows::REQ),
    VYS_IPC_ROW(IPC_LINEID_ACK, ipc_lineid_res_msg, "LINEID ACK/NAK", "Decrypt LINEID Ack",
                "LINEID decrypt response", vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_LINEID_NAK, ipc_lineid_res_msg, "LINEID ACK/NAK", "Decrypt LINEID Nak", "Lineid decrypt nak",
                vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_GET_DBASE_PATH, ipc_getdbasepath_msg, "GET DATABASE PATH", "Get Database Path", nullptr,
                vys_ipc_rows::REQ),
    VYS_IPC_ROW(IPC_GET_DBASE_PATH_ACK, ipc_getdbasepath_ack, "GET DATABASE PATH ACK", "Get Database Path Ack",
                nullptr, vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_SERVER_REJECT, ipc_serverrej_msg, "SERVER REJECT", "Server Reject", nullptr,
                IPC_T_TO_HUBD | IPC_T_RETURNKEY | IPC_T_ANSWERED),
    VYS_IPC_ROW(IPC_SERVER_REJECT_RES, ipc_serverrej_res_msg, "SERVER REJECT RESPONSE", "Server Reject Response",
                "Server reject response", vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_KVL_SESSION_REQ, ipc_kvl_msg, "KVL SESSION REQ/REL ACK/NAK", "KVL Session Request",
                "KVL session request", IPC_T_TO_HUBD | IPC_T_RETURNKEY | IPC_T_ANSWERED),
    VYS_IPC_ROW(IPC_KVL_SESSION_REL, ipc_kvl_msg, "KVL SESSION REQ/REL ACK/NAK", "KVL Session release",
                "KVL session response", IPC_T_TO_HUBD | IPC_T_RETURNKEY | IPC_T_ANSWERED),
    VYS_IPC_ROW(IPC_KVL_SESSION_ACK, ipc_kvl_msg, "KVL SESSION REQ/REL ACK/NAK", "KVL Session Ack", "KVL Session Ack",
                vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_KVL_SESSION_NAK, ipc_kvl_msg, "KVL SESSION REQ/REL ACK/NAK", "KVL Session Nak", "KVL Session Nak",
                vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_START_LOCAL, ipc_start_quan, "START LOCAL PROCESS", "Start Local Process", nullptr,
                vys_ipc_rows::REQ),
    VYS_IPC_ROW(IPC_START_LOCAL_ACK, ipc_start_quan_ack, "START LOCAL PROCESS ACK", "Start Local Process Ack",
                "Start Local Quandel Ack", vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_HD_TRACE, ipc_hd_trace_msg, "VYS_HD_TRACE", "HUBD trace", nullptr, IPC_T_TO_HUBD),
    VYS_IPC_ROW(IPC_REGISTER_GROUPID, ipc_reg_gid, "REGISTER GROUPID", "Register Group Id", nullptr,
                IPC_T_TO_HUBD | IPC_T_VERSIONREPLY),
    VYS_IPC_ROW(IPC_GET_LINEIDNUM, ipc_get_lineidnum, "GET LINEIDNUM", "Get LINEIDNUM", nullptr, vys_ipc_rows::REQ),
    VYS_IPC_ROW(IPC_GET_LINEIDNUM_ACK, ipc_get_lineidnum_ack, "GET LINEIDNUM ACK", "Get LINEIDNUM Ack",
                "Get LINEIDNUM ack", vys_ipc_rows::REP),
    // Answered to the Pid at offset 16, which the trace does not show as a return key.
    VYS_IPC_ROW(IPC_REGISTER_LINEID, ipc_reg_lineid, "REGISTER LINEID", "Register LINEID", nullptr,
                IPC_T_TO_HUBD | IPC_T_ANSWERED | IPC_T_VERSIONREPLY),
    VYS_IPC_ROW(IPC_REGISTER_LINEID_ACK, ipc_reg_lineid_ack, "REGISTER LINEID ACK/NAK", "Register LINEID Ack",
                nullptr, vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_REGISTER_LINEID_NAK, ipc_reg_lineid_ack, "REGISTER LINEID ACK/NAK", "Register LINEID Nak",
                nullptr, vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_REGISTER_TERMCTL, ipc_alloc_term_msg, "REGISTER TERMINAL CONTROL PID",
                "Register Terminal controll PID", nullptr, IPC_T_TO_HUBD | IPC_T_RETURNKEY | IPC_T_VERSIONREPLY),
    VYS_IPC_ROW(IPC_DEREGISTER_TERMCTL, ipc_dereg_pid_msg, "DEREGISTER TERMINAL CONTROL PID",
                "DeRegister Terminal controll PID", nullptr, IPC_T_TO_HUBD | IPC_T_RETURNKEY | IPC_T_VERSIONREPLY),
    VYS_IPC_ROW(IPC_INIT_LEVEL, ipc_lineid_req_msg, nullptr, nullptr, nullptr,
                IPC_T_TO_HUBD | IPC_T_RETURNKEY | IPC_T_ANSWERED),
    VYS_IPC_ROW(IPC_LISTEN_CTRL, ipc_ctrl_listen, "STOP/START LISTENING", "Listening Control", nullptr,
                vys_ipc_rows::REQ),
    VYS_IPC_ROW(IPC_LISTEN_CTRL_ACK, ipc_ctrl_listen_ack, "STOP/START LISTENING ACK", "Listening Control Ack",
                nullptr, vys_ipc_rows::REP),
    VYS_IPC_ROW(IPC_SYSNAME_REQUEST, ipc_sysname_req_msg, "SYSTEM NAME REQUEST", "Get System Name", nullptr,
                vys_ipc_rows::REQ),
    VYS_IPC_ROW(IPC_SYSNAME_RESPONSE, ipc_sysname_res_msg, nullptr, "Get System Name Ack", nullptr,
                vys_ipc_rows::REP),
#undef VYS_IPC_ROW
};

// The row of a type; row 0 for a number without one.
constexpr const ipc_type_row &VysIpcType(int MsgType)
{
    return MsgType >= 1 && MsgType <= IPC_MAX_TYPE ? VysIpcCatalogue[MsgType] : VysIpcCatalogue[0];
}

// Each row sits at its type; every layout holds the header and fits a
// receive; a row whose answer or version reply goes to the pid at offset 16
// has room for it, and only requests to hubd are answered.
constexpr bool VysIpcCatalogueSound()
{
    for (int t = 0; t <= IPC_MAX_TYPE; ++t) {
        const ipc_type_row &r = VysIpcCatalogue[t];
        if (r.Type != t) return false;
        if (t == 0) continue;
        if (r.Size < static_cast<int>(sizeof(ipc_msg)) || r.Size > VYS_IPC_MAX_MSG) return false;
        if ((r.Flags & (IPC_T_RETURNKEY | IPC_T_ANSWERED | IPC_T_VERSIONREPLY)) &&
            r.Size < static_cast<int>(sizeof(ipc_msg_req)))
            return false;
        if ((r.Flags & (IPC_T_ANSWERED | IPC_T_VERSIONREPLY)) && !(r.Flags & IPC_T_TO_HUBD)) return false;
    }
    return true;
}
static_assert(VysIpcCatalogueSound());

// Size of the layout of a message type (1 to 40), 0 for a number outside.
constexpr int VysIpcLayoutSize(int MsgType) { return VysIpcType(MsgType).Size; }

// Length of a received text field, at most N - 1: a field that lacks its
// terminator is read as if its last byte were one.
template <size_t N> inline size_t VysIpcTextLen(const char (&Field)[N]) { return strnlen(Field, N - 1); }
// Copies a received text field into Out (OutSize bytes, terminated); returns the
// length copied, or -1 when the text does not fit (Out is then empty).
template <size_t N> inline int VysIpcText(char *Out, size_t OutSize, const char (&Field)[N])
{
    size_t n = VysIpcTextLen(Field);
    if (OutSize == 0) return -1;
    if (n >= OutSize) { Out[0] = '\0'; return -1; }
    std::memcpy(Out, Field, n);
    Out[n] = '\0';
    return static_cast<int>(n);
}
// Puts Text into a text field of a message to send; returns 0, or -1 when it
// does not fit (the field is then empty).
template <size_t N> inline int VysIpcPut(char (&Field)[N], const char *Text)
{
    size_t n = Text ? strlen(Text) : 0;
    std::memset(Field, 0, N);
    if (n >= N) return -1;
    if (n) std::memcpy(Field, Text, n);
    return 0;
}

// Instance number: Instance >= 0 sets it; a negative one returns it, read from
// JXINSTANCE (decimal, default 0) on first use.
int VysHdInstance(int Instance);

// Queue key: HUBDQ when set, else VYS_IPC_KEY_BASE + instance. Worked out once
// per process. 0, or 11056 when HUBDQ is 0 or not a decimal number.
[[nodiscard]] int VysGetHubdKey(int *Key);

// Opens hubd's queue without creating it: 0 with the id, 11056, or 11030
// when it does not exist or this process may not use it.
[[nodiscard]] int VysGetHubdQid(int *IpcQid);

// msgget with CreateBits (0 to open; hubd passes IPC_CREAT | IPC_EXCL) and
// mode 0660. A queue created here is given the installation's group
// (VysInstallGid); when the group cannot be found or set, the new queue is
// removed again. 0 with the id, or 11031.
[[nodiscard]] int VysIpcInit(int Key, int *IpcQid, int CreateBits);

// Whether a request for hubd (MsgDest 1) is among the Waiting messages of
// queue IpcQid, each looked at by a copy without taking it. Where the
// messages cannot be looked at, or more than VYS_IPC_LOOK wait, the answer
// is yes.
enum { VYS_IPC_LOOK = 16 };
bool VysRequestWaits(int IpcQid, unsigned long Waiting);

// Removes the queue: 0 or 11034.
[[nodiscard]] int VysIpcDelete(int IpcQid);

// Stamps version 14 into Msg, traces it and sends Size bytes (16 to 680,
// MsgDest included), waiting while the queue is full and repeating an
// interrupted send. 0 or 11032.
[[nodiscard]] int VysIpcSndMsg(int IpcQid, void *Msg, int Size);

// Waits for the next message whose MsgDest is MsgType (a requester passes its
// process id, hubd 1), repeating an interrupted wait (with InterruptAction 2,
// vys_conn.h, a signal ends the wait with 11075 instead). A longer message is cut
// to 680 bytes; the buffer past the received bytes is cleared. Length, when
// given, gets the message size including MsgDest. 0, 11033 (also when the
// queue went away), or 11083 when the version is not 14.
[[nodiscard]] int VysIpcRcvWaitMsg(int IpcQid, long MsgType, ipc_msgs *Buffer, int *Length = nullptr);

// The same without waiting: ENOMSG (Buffer untouched) when no such message
// waits. MsgType 0 takes the oldest message of any type.
[[nodiscard]] int VysIpcRcvMsg(int IpcQid, long MsgType, ipc_msgs *Buffer, int *Length);

// Renders the trace line of a message (without the time stamp) into Out; the
// trace line written by VysIpcTrc is the time, a blank and this text.
// Msg must hold at least the layout of its type.
void VysIpcFormat(const char *FName, const void *Msg, char *Out, size_t OutSize);

// Type name that the IPC trace shows ("UNKNOWN" for types without one).
constexpr const char *VysIpcTypeName(int MsgType)
{
    const char *n = VysIpcType(MsgType).TraceName;
    return n != nullptr ? n : "UNKNOWN";
}
