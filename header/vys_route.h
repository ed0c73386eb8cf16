// The route file "/etc/ROUTE-FILE": its parsed records, the reader that keeps
// a process's copies up to date, and the destination and listening-entry
// lookups built on them.
//
// Text format (lines end in a line feed; entry lines at most 79 characters):
//
//   # comment                     only between entries
//   NAME:T:                       entry head; NAME at most 50 characters
//   <tab>:FIELD:                  continuation line (text before the first ':')
//
//   T  entry                      continuation lines                  list
//   *  listening endpoint         host lines (3)                      ListenHead
//   D  transport destination      host lines (3)                      DestHead
//   L  local database             path, QUANROOT, program ("-")       QuanHead
//   Q  database on another system DEST or DEST,DBASE                  QHead
//   U  alternative hosts          HOST or HOST,TIMEOUT ..., then "::" UHead
//   H  heartbeat application      none                                HHead
//   S  this system's name         none                                SHead
//   I  include                    path of a file in the same grammar  (in place)
//
//   host line 1   :DEVICE:SW HW:   device (at most 49), software and hardware type
//   host line 2   :ADDRESS:        "N,T/REST" (stored "%02d,%04d/%s") or "PORT/HOST"
//   host line 3   :INFO:           text between the first and the last colon
#pragma once

#include "vys_reload.h"
#include "vys_timer.h"
#include "vys_types.h"

#include <cstddef>
#include <ctime>

#define VYS_ROUTE_PATH "/etc/ROUTE-FILE"
#define VYS_ROUTE_LOCK_NAME ".RouteFileLock"
#define VYS_ROUTE_LOCK_ID "HD"

enum {
    VYS_NAME_MAX = 50,      // entry names
    VYS_LINE_MAX = 79,      // characters of an entry line before its line feed
    VYS_INCLUDE_MAX = 6,    // nested includes
    VYS_RF_DESTS = 1,       // ReadRouteFile flags: every kind but listening entries
    VYS_RF_LSTNS = 2,       //                      listening entries
};

// host_descriptor (transport destination or listening endpoint) is in vys_types.h.
static_assert(sizeof(host_descriptor) == 220);
static_assert(offsetof(host_descriptor, Device) == 0);
static_assert(offsetof(host_descriptor, NetworkAddr) == 50);
static_assert(offsetof(host_descriptor, SwType) == 132);
static_assert(offsetof(host_descriptor, HwType) == 136);
static_assert(offsetof(host_descriptor, NetworkInfo) == 140);

// Local database entry (`L`). Travels between hubd and the servers it starts.
struct quandel_descriptor {
    uchar DataBasePath[100];
    uchar QuanRoot[50];
    uchar QuandelPath[100];   // empty for the default program
};
static_assert(sizeof(quandel_descriptor) == 250);
static_assert(offsetof(quandel_descriptor, QuanRoot) == 100);
static_assert(offsetof(quandel_descriptor, QuandelPath) == 150);

// Database on another system (`Q`): DBaseName on QHost.
struct q_descriptor {
    char *DBaseName;
    char *QHost;
};

// Heartbeat application (`H`).
struct h_descriptor {
    char *Application;
};

enum ALTHOST_STATE { Operational = 0, Failed = 1 };

// One alternative host of a `U` entry; the chain keeps the order of the file.
struct u_descriptor {
    u_descriptor *NextHost;
    int State;      // ALTHOST_STATE
    int Timeout;    // seconds a failed host is held back; 0 = never marked
    char *UHost;    // the host's entry name
};

struct generalptr;

// List node shared with hubd's users-file and line-id-hosts readers.
struct generalptr {
    generalptr *Next;
    char *Name;   // own copy
    char Type;    // entry letter; the other readers use 'u', 'g', 's', 'p'
    union {
        void *Any;
        host_descriptor *Host;      // '*', 'D'
        quandel_descriptor *Quan;   // 'L'
        q_descriptor *QEntry;       // 'Q'
        h_descriptor *HBeat;        // 'H'
        u_descriptor *Alt;          // 'U'
        generalptr *Sub;            // 'u', 'g'
        char *Text;                 // 's', 'p'
    } C;
};

// One parsed copy of the route file.
struct routefile {
    int EndPoints;            // listening entries read
    time_t RfLstnReadTime;    // modification time (seconds) at the last read of the listening entries
    time_t RfReadTime;        // the same for the other kinds
    vys_file_id RfLstnId;     // full identity at those reads (valid while RfLstnRead)
    vys_file_id RfId;
    int RfLstnRead;
    int RfRead;
    generalptr *ListenHead;
    generalptr *QuanHead;
    generalptr *DestHead;
    generalptr *QHead;
    generalptr *HHead;
    generalptr *UHead;
    generalptr *SHead;
};

// Copy 0: every process's working copy. Copy 1: listening entries re-read
// independently, which hubd compares with the live ones.
extern routefile RouteFile[2];

// Default destination (hubd -D, outprint -D): the `D` entry used for names
// the file does not hold. DefaultDest is owned by the setter.
extern char *DefaultDest;
extern int DefaultOn;

// ROUTE_FILE_TYPE (DEntry, QEntry) is in vys_types.h.

// Retry of a failed alternative host; owned by the timer queue until its
// completion routine runs, which frees it.
struct alt_host_retry {
    char *System;      // own copy of the `U` entry's name
    int FailedUNum;    // position of the failed host, from 0
    timer_request Timer;
};

// ---- Reader -----------------------------------------------------------------

// Brings copy RouteFileNum (0 or 1) up to date for the kinds in Flags
// (VYS_RF_DESTS, VYS_RF_LSTNS). 0; 11089 bad copy; 11011 the file (or an
// include) cannot be opened; 11024 no status; 11069 the lock cannot be had;
// 11036 includes too deep; 11018 a malformed entry; 11022 no memory. A parse
// error leaves the entries read before it in place and is not retried until
// the file changes; a missing lock or include is retried at the next call.
[[nodiscard]] int ReadRouteFile(int RouteFileNum, int Flags);

// Parses route-file text from Fp (at its current position) for the kinds in
// Flags into *Out, a scratch copy that no lookup reads, by the reader's own
// rules (includes are read as ReadRouteFile reads them). Takes no lock: for
// a writer that checks a text before it puts it in place. *Out must be
// empty (zeroed) at first and is released with VysFreeRouteCopy. 0, or the
// reader's first error (11018, 11011, 11036, 11022); what was read before
// it stays in *Out.
[[nodiscard]] int VysParseRouteStream(FILE *Fp, int Flags, routefile *Out);
// Frees every list of a scratch copy and empties it.
void VysFreeRouteCopy(routefile *Rf);

// 1 when the file differs from copy 0's last read of the kinds in Flags, or
// cannot be examined; else 0.
int VysRouteFileChanged(int Flags);

// Modification time (seconds) of the copy's last read of its listening entries; 11089.
int VysGetRFLstnTime(int RouteFileNum, time_t *Time);
// Full identity of the file at the copy's last read of its listening
// entries (all zero before the first); 11089.
int VysGetRFLstnId(int RouteFileNum, vys_file_id *Id);

// Number of listening entries of the copy (copy 0 for a bad number).
int VysGetEndPoints(int RouteFileNum);

// First node of List named exactly Name: 0, or 11013 with *Node null.
int VysFindName(const char *Name, generalptr *List, generalptr **Node);

// Appends a node with its own copy of Name: 0, or 11022 (Record stays the caller's).
int VysAddToQ(const char *Name, void *Record, generalptr **List, int Type);

// Frees every node of *List with its name and record (by Type) and empties it.
void VysFreeList(generalptr **List);

// ---- Lookup -----------------------------------------------------------------

// Searches Rf's `D`, `Q`, `U` and `H` lists for Name. When none holds it and
// the default destination is in force, the default `D` entry matches: its
// node is returned, *UsedDefault is set to 1 and, when DefaultHost is given,
// the entry's descriptor with Name put into the address is written there
// (the stored record is never changed). 0; 11013 not found; 11018 a name
// that may not go into an address or that does not fit it.
int FindDestName(const char *Name, routefile *Rf, generalptr **Node, host_descriptor *DefaultHost = nullptr,
                 int *UsedDefault = nullptr);

// Resolves System (at least 51 bytes: a `Q` writes the database name into
// it) in copy 0 into *DestHost. UNum: position of the alternative host the
// last attempt chose, 0 at first. 0; 11079 BEX route (DestHost filled);
// 11013, 11018, 11022, 11057, 11086, 11095, or a reader result.
int VysGetDestSysInfo(char *System, host_descriptor *DestHost, ROUTE_FILE_TYPE *EntryType, int *UNum);

// VysGetDestSysInfo (an empty System becomes this system's name first), then
// the listening entry of the destination's device into *LocalHost (empty but
// for the types when there is none). ThisSysName: at least 51 bytes.
int VysGetConnectInfo(char *System, host_descriptor *DestHost, ROUTE_FILE_TYPE *EntryType, int *UNum,
                      host_descriptor *LocalHost, char *ThisSysName);

// First listening entry of copy 1 on Device: its name in System (51 bytes),
// a copy in *LocalHost; 11013 with System empty. System then becomes the
// first `S` name of copy 0 when there is one.
int VysGetLocalSysInfo(char *System, host_descriptor *LocalHost, const char *Device);

// This system's name (first `S`, else first listening entry) into
// ThisSysName (51 bytes); left unchanged when there is none.
void VysThisSystemName(char *ThisSysName);

// Classifies an incoming system name: SystemType "*" (this system) or "L"
// (local database, *QuanInfo filled) with 0; another letter with 11087 (only
// a destination); 11013 unknown.
int Vys2GetIncomingSysInfo(const char *System, char SystemType[2], quandel_descriptor *QuanInfo);

// Listening entry of copy 0 named Name: its own record and position from 0; 11013.
int GetNamedLstnEntry(const char *Name, host_descriptor **Host, int *Index);

// Steps through copy 0's listening entries: Index -1 starts; null past the end.
void GetNextLstnEntry(host_descriptor **Host, int *Index);

// Re-reads copy 1's listening entries and copies the one named Name (all
// when Name is null or empty) over copy 0's entry of that name. 11013 for
// an entry copy 0 lacks.
int UpdateNamedLstnEntry(const char *Name);

// Steps through copy 0's `D` entries: a null *Host starts (and brings the
// copy up to date; later steps never re-read, so the records handed out stay
// valid); null at the end. *Name: the entry's name.
int VysGetNextDest(host_descriptor **Host, char **Name);

// Completion routine of an alternative host's retry timer (Service is the
// alt_host_retry); sets the host Operational again and frees the record. 0.
int CmpltnAltHost(void *Service, int Reason, const char *Text);

// "Failed" for 1, "Operational" otherwise.
const char *GetAltHostStateString(int State);
