// Users file "/etc/USERS-FILE" and the mapping of a calling user to the user
// id and password that an outgoing session presents on its destination.
//
// File format (written by tabler):
//     # comment lines and blank lines between records are skipped
//     name:                 user record ("name" a login name, or "WEX")
//     .name:                group record (group "name")
//     system:netid          sub-record: system exactly as written, the rest
//     *:netid               of the line is the network id; "*" = any system
//     #                     end of the record ('#' in the first column)
// A network id is the remote user id, ',' and "+" or the scrambled "+" form
// of its password. A sub-record line without ':' (a blank line too) ends its
// record; the line after it is read normally. Lines may be of any length.
// A header without ':' makes a record no lookup can match: its sub-records
// are read and dropped. Of two records or sub-records with one name the
// first counts.
#pragma once

#include <cstddef>
#include <cstdio>

#include "hub_pass.h"
#include "vys_ipc.h"
#include "vys_reload.h"
#include "vys_sconnect.h"

struct users_sub {
    users_sub *Next;
    char *System;
    char *Netid;
};

struct users_rec {
    users_rec *Next;
    char *Name;
    users_sub *Subs;   // file order
};

struct users_file {
    vys_file_id Stamp;      // identity of the file at its last load
    int Loaded;             // 0: never loaded
    users_rec *Users;       // file order
    users_rec *Groups;      // file order
};

extern users_file UsersFile;

// Longest network id, user id or account that fits the fixed 50-character
// fields of the IPC replies and session-connect texts.
enum { VYS_NETID_MAX = 50 };

// The mapping reads the connect flags (VYS_CF_*, vys_sconnect.h) and the
// classes (IPC_CLASS_*, vys_ipc.h) of a Client Announce.

// Users file path, "/etc/USERS-FILE" unless set (tests). The path is copied;
// the records in memory are dropped so the next lookup loads afresh.
void HubSetUsersFilePath(const char *Path);

// Brings UsersFile up to date: reloads when the file's identity (device,
// inode, size, modification time with nanoseconds) differs from the last
// load, so a rewrite in place and a replacement by rename are both seen.
// A file not owned by root or open to group or others is loaded with a
// warning in the event log. 0; 11011 the file cannot be opened; 11024 its
// status cannot be read; else the load's result (the records read before a
// fault stay, and the file is not read again until it changes).
[[nodiscard]] int ReadUsersFile();

// Parses a whole file into UF (appending). 0; 11073 a header line with no
// name before its ':'; 11022 out of memory. Network ids are never traced.
[[nodiscard]] int ExtractUsersFile(FILE *F, users_file *UF);

// Frees both lists and clears UF.
void FreeUsersFile(users_file *UF);

// Copies the network id Src into Netid (NetidSize bytes): 0, or 11014 when
// it is longer than VYS_NETID_MAX or NetidSize allows.
[[nodiscard]] int HubCopyNetid(const char *Src, char *Netid, size_t NetidSize);

// Network id of User (else of Group) for System (else "*") into Netid
// (NetidSize bytes, at least VYS_NETID_MAX + 1). No file or no entry gives ""
// and 0. 11014 when the entry's network id is longer than VYS_NETID_MAX.
[[nodiscard]] int VysExtractNetid(const char *System, const char *User, const char *Group, char *Netid,
                                  size_t NetidSize);

// Network id for a Client Announce into Netid (NetidSize bytes, at least
// VYS_NETID_MAX + 1):
//   - Flags has VYS_CF_RELAYED: Userid unchanged;
//   - Userid given: "user,+form" when it holds ',' (the password scrambled,
//     keyed by the user's last character), else Userid; the file is not read;
//   - else the users file for ThisUserid/ThisGroupid and System; a
//     client/server session (Class 2) that it maps to nothing is refused
//     with 11014 and an event line (a terminal session keeps "").
// 0; 11014 for a result longer than VYS_NETID_MAX (never cut) or no mapping
// for a client/server session; 11018 scrambler settings invalid.
[[nodiscard]] int VysGetNetid(const char *ThisUserid, const char *ThisGroupid, const char *Userid,
                              const char *System, int Class, int Flags, char *Netid, size_t NetidSize);

// Account, ',' and the "+" form of Password keyed by the last character of
// ServerName (up to its first ',') into Out. 0; 11014 when the result would
// be longer than VYS_NETID_MAX or OutSize; 11018 scrambler settings invalid.
[[nodiscard]] int EncAccPwd(const char *Account, const char *Password, char *Out, size_t OutSize,
                            const char *ServerName);
