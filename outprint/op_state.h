// outprint: the job record, the process state, the handler rows and the
// functions each part of the program offers the others.
//
// One run delivers the print data of one input (a file, or standard input,
// which may be a pipe carrying jobs separated by SIGUSR1) to one destination:
// route step, pre-connect, connect with retries, post-connect (prolog and
// banner), the send loop, pre-disconnect (form feeds, end of job),
// disconnect, post-disconnect, wrap-up. A handler row shapes the data for
// the printer; a transport row carries it.
#pragma once

#include "vys_dbg.h"
#include "vys_types.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/types.h>

// ---- Sizes -------------------------------------------------------------------

enum {
    OP_BLOCK = 950,        // a block stops growing at this many bytes
    OP_ZDX_BLOCK = 230,    // the same for ZDX, its 8-byte header included
    // The send buffer holds the largest step a block can take past its limit:
    // a 950-byte pipe read mapped ten to one, a doubled prolog line.
    OP_SENDBUF = 20000,
    OP_RECVBUF = 512,
    OP_CUDBUF = 13,
    OP_CUDTEXT = 26,       // hex digits of call user data at most
    OP_NAME = 81,          // Device, Printer, UserId
    OP_PATH = 257,         // PrintFile, ProlFile, MapFile, DebugFile
    OP_BANNERINFO = 13,
    OP_FAULTREPORT = 8192,
    OP_FAULTLIMIT = 8179,  // the report is kept below this length
    OP_MAPTAB = 256,       // entries of a map
    OP_MAPOUT = 10,        // output bytes of one entry
    OP_BANNER = 512,
    OP_WORDS = 4,          // network-information words after "BEX"
};

// The printer's go-ahead string (the "Q" word of a destination).
inline constexpr char GoAheadString[] = "READY\n";
static_assert(sizeof GoAheadString - 1 == 6);

// ---- The job record ------------------------------------------------------------

// Flags bits.
enum : unsigned {
    OPF_DEST = 0x1,          // -d
    OPF_FILE = 0x2,          // -f
    OPF_LOG = 0x4,           // -l
    OPF_BANNER = 0x8,        // -b
    OPF_USER = 0x10,         // -u
    OPF_SLEEP = 0x20,        // -s: sleep Timeout seconds after a good job
    OPF_PRINTER = 0x40,      // -p
    OPF_MAP = 0x80,          // -m
    OPF_PROLOG = 0x100,      // -c
    OPF_IDLE = 0x200,        // -i in range
    OPF_EOJSYNC = 0x400,     // -S
    OPF_ERRLOG = 0x800,      // -e
    OPF_LATEOPEN = 0x1000,   // -a: open the print file once connected
    OPF_GOAHEAD = 0x4000,    // the "Q" word
    OPF_NOSPOOL = 0x8000000,   // LPR: nothing spooled since the spool files were made
    OPF_EOJSIG = 0x20000000,   // SIGUSR1 came and is not yet answered
    OPF_ALARM = 0x40000000,    // the idle time ran out
};

// Top bit of a block's flags: the print data has ended.
enum : unsigned { OP_ENDMARK = 0x80000000u };

// Handler rows.
enum { OPT_GENERIC = 0, OPT_TNET = 1, OPT_ZDX = 2, OPT_Y13 = 3, OPT_FF = 4, OPT_LPR = 5, OP_NTYPES = 6 };

// One character-map entry; Length -1 ends the table.
struct Map {
    uchar FromChar;
    int Length;
    uchar ToChars[OP_MAPOUT];
};

struct PrintParams {
    char Device[OP_NAME];
    int TpiFd;
    int Type;
    int Attempts;            // -r + 1; 0: no limit
    int Timeout;             // seconds
    uchar *SendBuf;
    uchar *RecvBuf;
    host_descriptor ThisHost;
    host_descriptor DestHost;
    char *NetInfoPtr[OP_WORDS];
    uchar *CUDPtr;
    int CUDLen;
    char PrintFile[OP_PATH];
    char ProlFile[OP_PATH];
    char MapFile[OP_PATH];
    int PriFd;
    int Interrupt;
    int FormFeeds;
    char BannerInfo[OP_BANNERINFO];
    char Printer[OP_NAME];
    Map *MapPtr;
    char DebugFile[OP_PATH];
    int DbgFd;
    char UserId[OP_NAME];
    unsigned int Flags;      // the signal handlers set bits only while the one wait runs
    int ParentPid;
};

extern PrintParams Outprint;

// The exit code of the run so far: the first failure sets it.
extern int OpExitCode;
// Run at the wrap-up, whatever the outcome (the LPR handler's spool files).
extern void (*OpWrapUpHook)();

// ---- Process state ---------------------------------------------------------------

enum CONNECT_RETRY { Retry = 0, Outprint_err_cnct = 1, Outprint_err_cnct_fatal = 2 };

extern char FaultReport[OP_FAULTREPORT];
extern int LogExtraInfo;
extern int SleepBetweenSends;
extern int TsduSize;
extern int ServiceType;
extern int ReleaseType;
extern disc_descriptor DiscDesc;
extern VYSBOOL DiscRcvd;
extern const transport_funcs *Tpi;
extern const hardware_funcs *Hwi;
extern volatile time_t SigUsr1Time;
extern uchar OpSendBuffer[OP_SENDBUF];
extern uchar OpRecvBuffer[OP_RECVBUF];
extern uchar CUDBuff[OP_CUDBUF];
extern Map MappingTab[OP_MAPTAB + 1];   // one more entry keeps the end of a full map

// ---- Handler rows ------------------------------------------------------------------

typedef void (*OP_CHARMAP)(uchar Char, int *Offset);
typedef int (*OP_EOJSYNC)(int OnTheFly);

struct ProtoFuncs {
    int (*OutprintPreConnect)(uchar **HeaderPtr, int *HeaderLen);
    int (*OutprintPostConnect)();
    int (*OutprintPreSend)(int *DataLength, int *Flags);
    int (*OutprintPostSend)();
    int (*OutprintPreDiscon)();
    int (*OutprintPostDiscon)();
    OP_CHARMAP OutprintCharMap;
    OP_EOJSYNC OutprintEOJSync;
};

extern const ProtoFuncs OutprintFuncs[OP_NTYPES];
extern const ProtoFuncs *Prot;

// ---- The run (op_main.cpp) -----------------------------------------------------------

// Initial values of the record and the process state (also for tests).
void OutprintReset();

// Options (after the trace switch): 0; or the exit status of a run that ends
// here (255 usage error, 0 after -v or -U, 1 when -D cannot be kept). The
// texts are written on standard error.
int OutprintOptions(int argc, char **argv);

// The whole run after the options; returns the exit code.
int OutprintRun();

// The route step: 0, -1, or the result of ConvertCUD. Binds Tpi and Hwi.
int GetRouteInfo();
// Splits the network information after "BEX" into the words of NetInfoPtr
// (kept in a copy of its own): blanks separate words and, unless the first
// word is "LPR", a "/" that follows other text starts a new word.
void SplitNetInfo(const char *Info);
int ConvertCUD(const char *SrcPtr);
CONNECT_RETRY ConnectRetry(int Reason);
int WaitForReply(int Time);
int WaitForSignal();
// The go-ahead match over one received block: true when the string is
// complete (the rest of the block is dropped); *Pos carries over.
bool GoAheadScan(const uchar *Buf, int Len, int *Pos);
void LogReport(const char *Report);
void LogError(int Error);
void LogDiag(const char *Diag);
// LogDiag and LogReport with a printf text.
void LogDiagF(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
void LogReportF(const char *Fmt, ...) __attribute__((format(printf, 1, 2)));
// A failure report of a handler or a private row: traced (error level,
// the function's counter) and added to the fault report. Text as printf.
void OpReportAt(const char *File, int Line, const char *Func, char Counter, const char *Fmt, ...)
    __attribute__((format(printf, 5, 6)));
#define OP_REPORT(c, ...) OpReportAt(__FILE__, __LINE__, __func__, (c), __VA_ARGS__)
void FreadInt(int Sig);
void EOJSyncInt(int Sig);

extern const char *const Reasons[16];

// A hex digit's value, or -1.
int OpHexDigit(int C);
// The byte of two hex digits at Two (high digit first), or -1.
int OpHexPair(const char *Two);
// Packs the Len hex digits of Text in pairs into Out (an odd count gets "0"
// as the missing last digit): the byte count, or -1 for a digit that is not hex.
int OpHexPack(const char *Text, size_t Len, uchar *Out);

// Opens a file named on the command line with the real user and group ids
// (a set-id install never lends its own to them). open(2)'s result.
int OpOpenAsUser(const char *Path, int Flags, mode_t Mode);

// Sleeps Seconds seconds, all of them.
void OpSleep(int Seconds);

// Waits for input on Fd with SIGUSR1 (-S) and SIGALRM (-i) released: 1 input
// (or its end) is there, 0 a signal came, -1 the wait failed (errno).
// TimeoutMs -1 waits for ever.
int OpWaitInput(int Fd, int TimeoutMs = -1);

// ---- Shared phases (op_phase.cpp) ----------------------------------------------------------

int PreConnect();
int PostConnect(int *DataLength, int MaxChars, OP_CHARMAP CharMap, int *Flags);
int PreSend(int *DataLength, int MaxChars, OP_CHARMAP CharMap, OP_EOJSYNC Synchronise, int *Flags);
int PostSend();
int PostDiscon();
int PreDiscon(int *DataLength, OP_CHARMAP CharMap);
int EOJSync();
void CharMapper(uchar RawChar, int *DataLength, OP_CHARMAP CharMap);
void FormBanner(char *Banner);
int StoreMap(Map *TabPtr, const char *CharPtr);
int StoreProlog(const char *CharBuf, int *DataLength, OP_CHARMAP CharMap);
// Builds the map of Spec (a -m text) into Tab (OP_MAPTAB + 1 entries): 0 or -1.
int BuildMap(const char *Spec, Map *Tab);
// With -i: arms the alarm for the idle time (a fired one forgotten), and
// disarms it, dropping a SIGALRM that came but was held.
void OpArmAlarm();
void OpDisarmAlarm();
// Forgets the read and post-connect state (a new run).
void OpPhaseReset();
// Whether PreSend reads a pipe: -1 not decided yet, 0 no, 1 yes.
int OpPipeMode();

// Lines of a map or prolog file: at most 79 characters before the newline.
enum { OP_SEC_LINE = 0, OP_SEC_EOF = 1, OP_SEC_LONG = 2 };
enum { OP_SEC_LINEMAX = 79 };
// Reads the next line into Line (OP_SEC_LINEMAX + 1 bytes, the newline cut).
// OP_SEC_LONG: no newline within 79 characters (or the file ended first):
// Line holds what was read and the rest stays for the next call.
int OpSecReadLine(FILE *Fp, char *Line);
// Reads up to the header line of section Name (a line with ':' whose text
// before it is Name), skipping '#' lines and empty lines: OP_SEC_LINE found,
// OP_SEC_EOF not found, OP_SEC_LONG a line too long.
int OpSecFind(FILE *Fp, const char *Name);
bool OpSecSkipped(const char *Line);
bool OpSecHeader(const char *Line);

// ---- Generic handler (op_generic.cpp) --------------------------------------------------------

int DefaultPreConnect(uchar **HeaderPtr, int *HeaderLen);
int DefaultPostConnect();
int DefaultPreSend(int *DataLength, int *Flags);
int DefaultPostSend();
int DefaultPreDiscon();
int DefaultPostDiscon();
void DefaultCharMap(uchar Char, int *Offset);
int DefaultEOJSync(int OnTheFly);

// Fills a handler's header in front of a block of Length bytes.
typedef void (*OP_FILLHDR)(int Length);

// The send rule: sends Length bytes of Buf on the connection. 0, or -1 after
// the trace FailText (": %d" and the provider's result follow it; "Send
// failed" when null) under the caller's name Func; DiscRcvd when the peer
// has gone.
int OpSendRule(const char *Func, char Counter, const uchar *Buf, int Length, const char *FailText = nullptr);
// A send or receive of a handler that failed with Rc: for the peer's
// disconnect (11100) the trace "Disconnected\n" and DiscRcvd; always -1.
int OpLostAt(const char *File, int Line, const char *Func, char Counter, int Rc);
#define OP_LOST(c, rc) OpLostAt(__FILE__, __LINE__, __func__, (c), (rc))
// The post-connect loop with the handler's header room and block size.
int OpPostConnectLoop(const char *Func, char Counter, int HeaderRoom, int MaxChars, OP_FILLHDR Fill);
// The pre-disconnect rule with the handler's header room and end of job.
int OpPreDisconRule(const char *Func, char Counter, int HeaderRoom, OP_FILLHDR Fill, OP_EOJSYNC EndOfJob);

// ---- Telnet (op_telnet.cpp), ZDX (op_zdx.cpp), Y13 (op_y13.cpp), FF (op_ff.cpp) ----------------

int TelnetPostConnect();
int EnterBinaryMode();
int TelnetPreDiscon();
void TelnetCharMap(uchar Char, int *Offset);
int TelnetEOJSync(int OnTheFly);
// The IAC DO BINARY match over one received block; *Pos carries over.
bool TelnetBinScan(const uchar *Buf, int Len, int *Pos);

int ZDXPostConnect();
int ZDXPreSend(int *DataLength, int *Flags);
int ZDXPreDiscon();
int ZDXEOJSync(int OnTheFly);
// The session-connect message of the destination into the send buffer: its length, or -1.
int ZDXConnectMessage();
void ZDXFillHeader(int Length);

int Y13PreConnect(uchar **HeaderPtr, int *HeaderLen);
int Y13PostConnect();
int Y13PreSend(int *DataLength, int *Flags);
int Y13PreDiscon();
int Y13EOJSync(int OnTheFly);
// The call user data of a printer address into Out (13 bytes): its length, or -1.
int Y13CallData(const char *Address, uchar *Out);

int FFPreDiscon();
int FFEOJSync(int OnTheFly);
// True when a received block holds 0xFF.
bool FFScan(const uchar *Buf, int Len);

// ---- LPR (op_lpr.cpp) ----------------------------------------------------------------------------

int LprPreConnect(uchar **HeaderPtr, int *HeaderLen);
int LprPreSend(int *DataLength, int *Flags);
int LprPostDiscon();
int LprEOJSync(int OnTheFly);
// The spool directory and the banner from the two option words: 0, or -1
// for a directory word too long.
int ParseDirBan(const char *Arg1, const char *Arg2);
int LprDeleteFile(const char *ID, char *Name);
int GetSeqNo(int *SeqNo);
// Sends one spool file on the server connection Fd: 0 or -1.
int TransmitFile(int Fd, const char *Name, uchar Type);
// Forgets the handler's state (a new run).
void LprReset();
// The path of the current control file (0) or data file (1); empty when none.
const char *LprSpoolName(int Which);
// The server row of the transfers (Sock; a test may put in its own).
extern const transport_funcs *LprServer;

// ---- Private provider rows (op_rows.cpp) --------------------------------------------------------

extern const transport_funcs StdOut;
extern const hardware_funcs StdOutHdw;
extern const transport_funcs Temp;
extern const transport_funcs Sock;

int SockConnect(uchar *Device, uchar *CalledAddr, uchar *CallingAddr, int *ConnectFd, int *TsduSize,
                int *ServiceType, GETADDR GetAddr, int CudLen, uchar *Cud);
int SockDisconnect(int Fd, int ServiceType, int DiscPend, disc_descriptor *DiscDesc, int ReleaseType);
int SockSend(int Fd, uchar *Buffer, int Length, int Flags, int TsduSize, disc_descriptor *DiscDesc);
int SockRecWait(int Fd, uchar *Buffer, int *Length, int *Flags, disc_descriptor *DiscDesc);
