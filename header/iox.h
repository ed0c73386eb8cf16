// iox: the application interface for remote record files. One session per
// process to a host's file service (server "FILEHOST"); each call sends one
// request of the record-file protocol (vys_rf.h) and waits for its reply.
//
// Every call returns 0 or a result code unless it is void:
//   2001 RfcDisconnect without a session      2002 RfcGetAccount without one
//   2005 more data of the item is waiting     2009 RfcReadRest: nothing waits
//   2021 RfcConnect: system not known         2032 a session of iox's own is
//   2035 bad file name (create, rename)            already connected
// a library code of the session services (send or receive failed, 11003 a
// qualifier over 255 bytes, nothing sent), or the record-file code that
// VysSetError gives for the peer's refusal (-1 for one without a code).
//
// ref is the file reference of an open file; its low byte is sent. id and
// idlen are an item id and its length; buf and buflen the caller's buffer.
// The file and item calls do not look at the session state: without a
// session the library refuses the handle (11001).
#pragma once

int RfcStartUp();
int RlcStartUp();
int RgcStartUp();
void RgcShutDownServices();

// Text of a result code in a static 80-byte buffer that the next call overwrites.
char *RgcErrMsg(int Code);

// Opens the session to FILEHOST on System as User (with ",Password" when the
// password is not empty) and Account (likewise). Null texts count as empty.
int RfcConnect(const char *System, const char *User, const char *Password, const char *Account,
               const char *AccountPassword);
// Closes the session (also a shared one) and returns the disconnect's result.
int RfcDisconnect();
// Hands out the session handle; the session becomes shared.
int RfcGetAccount(long *Handle);
// Makes iox use a session opened elsewhere (low 16 bits of Handle).
int RfcSetAccount(long Handle);

// File calls.
int RfcOpenFile(const char *Name, long *Ref);
int RfcClose(long Ref);
// Sizes: "modulo,separation" (either may be empty); used with type '*' and flags 0x10.
int RfcCreateFile(char Type, int Flags, const char *Name, const char *Sizes);
int RfcDeleteFile(const char *Name);
int RfcClearFile(const char *Name);
int RfcClear(long Ref);
int RfcRenameFile(const char *OldName, const char *NewName);
// 0x02: the next open addresses the dictionary; 0x04: the next open is read-only.
void RfcSetFileOptions(int Options);
// Lock codes for the next creation, values separated by commas (at most 254 characters each).
void RfcSetRetUpdLocks(const char *Retrievals, const char *Updates);

// Item calls. The reads put the item into buf; *len is its length, or 0 with
// 2005 when more is waiting (RfcReadRest fetches the rest).
int RfcRead(long Ref, const char *Id, int IdLen, char *Buf, int BufLen, int *Len);
int RfcReadAttr(long Ref, const char *Id, int IdLen, int Attribute, char *Buf, int BufLen, int *Len);
int RfcLockRead(long Ref, const char *Id, int IdLen, char *Buf, int BufLen, int *Len);
int RfcLockReadAttr(long Ref, const char *Id, int IdLen, int Attribute, char *Buf, int BufLen, int *Len);
int RfcReadRest(long Ref, char *Buf, int BufLen, int *Len);

int RfcWriteUnlock(long Ref, const char *Id, int IdLen, const char *Item, int ItemLen);
int RfcWrite(long Ref, const char *Id, int IdLen, const char *Item, int ItemLen);
int RfcInsertUnlock(long Ref, const char *Id, int IdLen, const char *Item, int ItemLen);
int RfcInsert(long Ref, const char *Id, int IdLen, const char *Item, int ItemLen);
int RfcWriteAttrUnlock(long Ref, const char *Id, int IdLen, int Attribute, const char *Value, int ValueLen);
int RfcWriteAttr(long Ref, const char *Id, int IdLen, int Attribute, const char *Value, int ValueLen);
int RfcWriteAppend(long Ref, const char *Id, int IdLen, const char *Data, int DataLen);

int RfcDelete(long Ref, const char *Id, int IdLen);
int RfcUnlock(long Ref, const char *Id, int IdLen);
int RfcUnlockAll(long Ref);

// Mode 0: lock byte 0x80; value 1 clears 0x80, value 2 sets 0x40 (both may apply).
void RfcSetLockMode(int Mode);
// Type 2 or 4: the next item write carries that header; any other type clears it.
void RfcSetHeader(short Type);
// Type (4, 2 or 0) and date of the header of the last item read.
void RfcGetHeader(short *Type, short *Date);


// ---- Item lists and selections ----------------------------------------------------
//
// The Iox calls send one request each; the Rlc calls combine opens, selections
// and reads on a list handle. End of the list is 2012 from the Iox calls (the
// peer's end-of-list code) and 5003 from the Rlc calls.
//   5003 end of the list     5012 no memory for a list handle
//   2013 the next id is longer than the caller's buffer (the list has moved past it)
//   5009 no list (also a null handle)
// Every id buffer of IoxReadNext, IoxReadSeq, RlcReadNextItem and
// RlcLockReadNextItem holds at least 255 bytes (the largest qualifier).

// List handle: owned by the caller from the making call to RlcCloseList.
struct rlc_list {
    long FileRef;   // file on which the list lives (its low byte travels)
    int Kind;       // RLC_KIND_*
};
enum {
    RLC_KIND_SELECT = 1,    // RlcSelect: iox opened the file
    RLC_KIND_MADE = 2,      // RlcMakeList: on a file the caller opened
    RLC_KIND_GOT = 3,       // RlcGetList: iox opened the list's file
    IOX_ID_ROOM = 255,      // the id buffers of the list reads
};
inline constexpr char RLC_POINTER_FILE[] = "POINTER-FILE";   // default list file

// SELECT: the select mode byte (also 0) as qualifier and Criteria as the
// selection sentence (null or empty: all items); the mode returns to 0 once
// the reply has come.
int IoxSelect(long Ref, const char *Criteria);
// 0x40, 0x80 and 0xC0 set the select mode of the next select; any other value 0.
void IoxSetSelectOptions(int Options);
// Get, save and delete a saved list; commas of Name are sent as attribute marks.
int IoxGetList(long Ref, const char *Name, int Length);
int IoxSaveList(long Ref, const char *Name, int Length);
int IoxDeleteList(const char *Name, int Length);
// READNEXT: the next id into IdBuf (255 bytes), its length in *IdLen.
int IoxReadNext(long Ref, char *IdBuf, int *IdLen);
// Read next item of the list of file ListRef from file Ref: the id into IdBuf
// (255 bytes), the item into Buf; 2005 with *Len 0 when more of it waits.
int IoxReadSeq(long Ref, long ListRef, char *IdBuf, int *IdLen, char *Buf, int BufLen, int *Len);
// Lock (lock byte of RfcSetLockMode & 0x80, then the id), read and lock, locate.
int IoxLock(long Ref, const char *Id, int IdLen);
// Like RfcRead, but an item larger than BufLen gives 11005 with *Len 0; the
// rest is not delivered (the next request drops it).
int IoxReadLock(long Ref, const char *Id, int IdLen, char *Buf, int BufLen, int *Len);
int IoxLocate(long Ref, const char *Id, int IdLen);

// List handles. A handle is handed out (*Out) only on success; otherwise *Out
// is null and nothing is left open.
int RlcSelect(long Ignored, const char *FileName, const char *Criteria, rlc_list **Out);
int RlcMakeList(long Ref, rlc_list **Out);
// FileName null or empty: the list named ListName in POINTER-FILE.
int RlcGetList(const char *FileName, const char *ListName, rlc_list **Out);
// The next id, not terminated; 2013 when it is longer than BufLen.
int RlcNext(rlc_list *List, char *IdBuf, int BufLen, int *IdLen);
int RlcReadNextItem(rlc_list *List, long Ref, char *IdBuf, int *IdLen, char *Buf, int BufLen, int *Len);
int RlcLockReadNextItem(rlc_list *List, long Ref, char *IdBuf, int *IdLen, char *Buf, int BufLen, int *Len);
int RlcSaveList(rlc_list *List, const char *FileName, const char *ListName);
int RlcDeleteList(const char *FileName, const char *ListName);
// Closes the file a kind 1 or 3 list opened (a failure is returned and the
// handle stays valid), then frees the handle.
int RlcCloseList(rlc_list *List);
