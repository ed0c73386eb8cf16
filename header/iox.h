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

