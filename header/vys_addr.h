// Address modules: route-file address texts to the binary addresses the
// transport providers bind and connect to, and back to printable calling
// addresses. Each GetAddr works in place on a caller's copy of the text
// (buffer of at least 81 bytes); each CommAddr fills a zero-filled `address`.
#pragma once

#include "vys_types.h"

// Room every GetAddr may use in AddrBuff: the 80-character text and its NUL.
enum { VYS_ADDR_BUF = 81 };

// GetAddr modules (type GETADDR). On success return 0 with the binary address
// at the start of AddrBuff and its length in *Length. On failure AddrBuff and
// *Length are left unchanged unless stated.
//   11012  the text does not have the module's form (a missing part or
//          separator, a length that runs past the text or the output room)
//   11013  the TCP host is unknown
int VysTcpGetAddr(int *Length, uchar *AddrBuff);        // port/host -> sockaddr_in (16 bytes), *Length 8
int VysRetixGetAddr(int *Length, uchar *AddrBuff);      // LL,TT../LL,NN.. or LL,TT../I/EEEEEEEEEEEE/SS
int VysIntelGetAddr(int *Length, uchar *AddrBuff);      // LL,TT../x/EEEEEEEEEEEE/SS (SS may be "-")
int VysSunLinkOSIGetAddr(int *Length, uchar *AddrBuff); // LL,TT../LL,NN.. or LL,TT../I/EEEEEEEEEEEE
int VysLtpGetAddr(int *Length, uchar *AddrBuff);        // prefix,ADDR/rest -> "ADDR" with its NUL
int VysRawGetAddr(int *Length, uchar *AddrBuff);        // hex pairs -> bytes; always 0
int VysLoopBack(int *Length, uchar *AddrBuff);          // 0, nothing changed
// VysNotSupGetAddr (11086) and VysNotSupCommAddr (1) are declared in vys_conn.h.

// Calling-address builders (the CommAddr member). RawAddr holds RawAddrLen
// bytes of a binary address in the module's form. Texts are bounded by the
// fields of `address`; a binary address that does not fit its form gives 1
// and leaves Addr untouched, so the caller falls back to NSAP "0", TSAP "0".
int VysNullCommAddr(uchar *RawAddr, int RawAddrLen, address *Addr);       // "0" / "0"
int VysTcpCommAddr(uchar *RawAddr, int RawAddrLen, address *Addr);        // dotted quad / port
int VysSunLinkOSICommAddr(uchar *RawAddr, int RawAddrLen, address *Addr); // NSAP hex / TSEL hex
int VysLtpCommAddr(uchar *RawAddr, int RawAddrLen, address *Addr);        // "0" / raw bytes

// Two characters that must both be hex digits into one byte at *Result.
// 0, or 11012 with *Result unchanged.
int VysAsciiToHex(const uchar *Pair, uchar *Result);
