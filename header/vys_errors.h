// Texts of result codes, conversion between library codes and peer
// diagnostics, the message file, and the fixed-record reader behind both.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

// Diagnostic - 4096 -> library or record-file code; -1 = no equivalent.
extern const std::array<int16_t, 163> QuandelVysErrorMapTable;
// Code - 11000 -> diagnostic - 4096.
extern const std::array<uint8_t, 160> VysQuandelErrorMapTable;

// Writes the error-file text of ErrorNumber into String (at least 80 bytes)
// and the length of whatever String holds into ErrorLength. 0, or 11058
// (no file), 11059 (no record), 11060 (unreadable, no text field), 11061
// (out of range, no number field) with a failure text in String.
int VysError(int ErrorNumber, char *String, int *ErrorLength);

// VysError for the programs' messages: errno is the same after the call.
int VycError(int ErrorNumber, char *String);

// Library code 11000..11159 -> diagnostic, diagnostic 4096..4258 -> code
// (or -1), 0 -> 0, anything else -1.
int VysSetError(int ErrorNumber);

// Fixed-record files: 80-byte records "number;text;" with filler.
enum { VYS_RECORD_LEN = 80 };

enum {
    VYS_REC_OK = 0,
    VYS_REC_SEEK = 1,      // negative offset, or the seek failed
    VYS_REC_READ = 2,      // no full record at that position
    VYS_REC_NONUMBER = 3,  // the record holds no first field
    VYS_REC_NOTEXT = 4,    // the record holds no second field
};

// Reads record Index (from 0) of Fp into Text (at least 80 bytes). The record
// is text up to its first NUL or its 80th byte, split at ';' with empty
// fields skipped; the second field is the text. Text is empty unless OK.
int VysReadRecord(FILE *Fp, long Index, char *Text);

// Writes the text of message Number of /etc/MESSAGE-FILE into String (at
// least 80 bytes): 0, or -1 (no file, or not close-on-exec), -2 (seek),
// -3 (read), -4 (no number field), -5 (no text field), each with a failure
// text in String.
int VysMessage(int Number, char *String);
