// ZDX terminal protocol: function codes, qualifier layouts, and the
// builders and parsers of the qualifiers.
//
// Every unit is one session message with reference 0. Integers in
// qualifiers are 16 bits, high byte first.
//
//   code    name               direction   qualifier (bytes)
//   0xC012  abort              host->term  none
//   0xC050  read field         host->term  0-1 field length
//   0xC051  read data          term->host  0 reason                 (data: the field)
//   0xC052  long read          host->term  0 options, 1 mask, 2-3 zero,
//                                          4-5 time-out, 6-7 field length
//   0xC060  write data         host->term  none                     (data: screen output)
//   0xC082  extended mask      host->term  0-1 not used, 2-33 character mask
//   0xC084  type-ahead         host->term  0 command
//   0xC085  type-ahead count   term->host  0-1 characters waiting
//   0xC086  backspace sequence host->term  0 backspace char, 1-3 cursor-back sequence
//   0xC08C  break              term->host  none
//   0xC08E  sync request       host->term  none
//   0xC08F  sync confirm       term->host  none
//
// Builders write the whole qualifier or nothing (VYS_WIRE_SHORT when the
// writer has no room). Parsers take a cursor over exactly one qualifier:
// VYS_WIRE_SHORT when it is too short, VYS_WIRE_TRAILING when it is longer
// than the layout; on either the cursor and the output are left unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vys_wire.h"

enum : uint16_t {
    ZDX_ABORT = 0xC012,
    ZDX_READ_FIELD = 0xC050,
    ZDX_READ_DATA = 0xC051,
    ZDX_LONG_READ = 0xC052,
    ZDX_WRITE_DATA = 0xC060,
    ZDX_EXT_MASK = 0xC082,
    ZDX_TYPE_AHEAD = 0xC084,
    ZDX_TYPE_AHEAD_COUNT = 0xC085,
    ZDX_BACKSPACE_SEQ = 0xC086,
    ZDX_BREAK = 0xC08C,
    ZDX_SYNC_REQUEST = 0xC08E,
    ZDX_SYNC_CONFIRM = 0xC08F,
};

// Qualifier lengths.
enum {
    ZDX_QL_NONE = 0,
    ZDX_QL_READ_FIELD = 2,
    ZDX_QL_READ_DATA = 1,
    ZDX_QL_LONG_READ = 8,
    ZDX_QL_EXT_MASK = 34,
    ZDX_QL_TYPE_AHEAD = 1,
    ZDX_QL_TYPE_AHEAD_COUNT = 2,
    ZDX_QL_BACKSPACE_SEQ = 4,
};

// Reasons of read data (its qualifier byte).
enum : uint8_t {
    ZDX_RSN_TERMINATOR = 0,  // the terminator is the last data byte
    ZDX_RSN_FULL = 1,        // the field reached its length
    ZDX_RSN_TIMEOUT = 2,
    ZDX_RSN_ABORTED = 4,     // ended by an abort; no data
};

// Long-read options byte.
enum : uint8_t {
    ZDX_OPT_ECHO = 0x80,          // echo the typed characters
    ZDX_OPT_SDT = 0x40,           // map the controls 0x1C..0x1F to 0xFC..0xFF
    ZDX_OPT_BACK_PROC = 0x20,     // backspace deletes the last character
    ZDX_OPT_CTRLX = 0x10,         // control-X empties, control-R shows the field
    ZDX_OPT_ECHO_TERM = 0x08,     // echo the terminator
    ZDX_OPT_TERM_ON_BACK = 0x04,  // backspace terminates the field
    ZDX_OPT_MUST_TERM = 0x02,     // the field must end with a terminator
    ZDX_OPT_EXMASK = 0x01,        // extended mask mode
};

// Long-read mask values in extended mask mode; other values terminate nothing.
enum : uint8_t {
    ZDX_XMASK_TABLE = 0,     // the characters of the extended mask (0xC082)
    ZDX_XMASK_GRAPHIC = 1,   // 0x40..0x7E
    ZDX_XMASK_CONTROL = 2,   // 0x00..0x1F and 0x80..0x9F
};

// Type-ahead commands (0xC084).
enum : uint8_t {
    ZDX_TA_ON = 0,
    ZDX_TA_ON_EDIT = 1,   // on, with control-X and control-R editing
    ZDX_TA_OFF = 2,
    ZDX_TA_DISCARD = 3,
    ZDX_TA_COUNT = 4,     // report the count with 0xC085
};

// Control characters of the field editing.
enum : uint8_t { ZDX_BS = 0x08, ZDX_CTRL_R = 0x12, ZDX_CTRL_X = 0x18 };

// The default terminators; bit i of the mask (bit 0 least significant)
// selects ZdxDefTerms[i].
enum { ZDX_NDEFTERMS = 8 };
extern const uint8_t ZdxDefTerms[ZDX_NDEFTERMS];

// termhost's fixed read parameters.
enum : uint8_t {
    ZDX_TH_LR_OPTIONS = ZDX_OPT_TERM_ON_BACK,
    ZDX_TH_LR_MASK = 0x04,  // the line feed terminates
    ZDX_TH_FIELD_LENGTH = 1,
    ZDX_TH_TYPE_AHEAD = ZDX_TA_ON,
};
extern const uint8_t ZdxThBackspace[ZDX_QL_BACKSPACE_SEQ];  // 0x08, ESC [ D

// Write data is split so that header and piece fit in 256 bytes.
inline constexpr size_t ZDX_WRITE_LIMIT = 256;
inline constexpr size_t ZDX_WRITE_PIECE = 246;

struct zdx_long_read {
    uint8_t Options;   // ZDX_OPT_ bits
    uint8_t Mask;
    uint16_t Timeout;  // tenths of a second between characters; 0 none
    uint16_t Length;   // most characters of the field
};

struct zdx_ext_mask {
    uint8_t Bits[32];  // character c: bit 7 - c%8 of Bits[c/8]
};

struct zdx_backspace {
    uint8_t Char;      // the backspace character
    uint8_t Back[3];   // cursor-back sequence
};

// One row per code: its name and the length of its qualifier.
struct zdx_code {
    uint16_t Function;
    int QualLength;    // bytes; every terminal code has a fixed length
    const char *Name;
};
// The row of Function, or nullptr for a code that is not a ZDX terminal code.
const zdx_code *ZdxFindCode(uint16_t Function);

// Size of the next write-data piece when Remaining bytes are left: 246 when
// Remaining + 8 exceeds 256, else Remaining (0 for 0).
size_t ZdxWritePiece(size_t Remaining);

// Builders of the qualifiers.
[[nodiscard]] int ZdxPutReadField(msg_out *o, uint16_t Length);
[[nodiscard]] int ZdxPutReadData(msg_out *o, uint8_t Reason);
[[nodiscard]] int ZdxPutLongRead(msg_out *o, const zdx_long_read *Lr);
[[nodiscard]] int ZdxPutExtMask(msg_out *o, const zdx_ext_mask *Xm);
[[nodiscard]] int ZdxPutTypeAhead(msg_out *o, uint8_t Command);
[[nodiscard]] int ZdxPutTypeAheadCount(msg_out *o, uint16_t Count);
[[nodiscard]] int ZdxPutBackspace(msg_out *o, const zdx_backspace *Bs);

// Parsers of the qualifiers. Bytes marked "not used" or "zero" are skipped
// unchecked.
[[nodiscard]] int ZdxGetNone(const msg_cur *c);   // a code without qualifier
[[nodiscard]] int ZdxGetReadField(msg_cur *c, uint16_t *Length);
[[nodiscard]] int ZdxGetReadData(msg_cur *c, uint8_t *Reason);
[[nodiscard]] int ZdxGetLongRead(msg_cur *c, zdx_long_read *Lr);
[[nodiscard]] int ZdxGetExtMask(msg_cur *c, zdx_ext_mask *Xm);
[[nodiscard]] int ZdxGetTypeAhead(msg_cur *c, uint8_t *Command);
[[nodiscard]] int ZdxGetTypeAheadCount(msg_cur *c, uint16_t *Count);
[[nodiscard]] int ZdxGetBackspace(msg_cur *c, zdx_backspace *Bs);

// The terminator rules of a read, as the terminal applies them.
struct zdx_term_rules {
    uint8_t Options;     // of the last long read
    uint8_t Mask;
    uint8_t Backspace;   // from 0xC086
    int HaveExMask;      // 1 once an extended mask arrived
    zdx_ext_mask ExMask;
};
enum { ZDX_TERM_NO = 0, ZDX_TERM_YES = 1, ZDX_TERM_BADMASK = -1 };
// ZDX_TERM_YES when c ends the field, ZDX_TERM_NO when not, ZDX_TERM_BADMASK
// when extended mask mode has a mask value that terminates nothing.
int ZdxIsTerminator(const zdx_term_rules *r, uint8_t c);

// Control-character mapping of option ZDX_OPT_SDT: 0x1B stays and echoes
// "["; 0x1C..0x1F become 0xFC..0xFF and echo "\", "]", "^", "_". Returns 1
// and fills both for those five, else 0 (the character is stored and echoed
// as it is).
int ZdxSdtMap(uint8_t c, uint8_t *Stored, uint8_t *Echo);
