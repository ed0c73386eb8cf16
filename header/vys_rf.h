// Record-file protocol: request codes, record marks and the qualifier layouts
// of requests and replies, with builders and parsers on the wire cursor.
//
// Every request and reply is one session message (8-byte header, qualifier of
// at most 255 bytes, data). A reply carries 0 in Function for success or a
// peer code (RFP_* in vys_codes.h). Numbers inside qualifiers are decimal text.
//
// Qualifier layouts (AM = 0xFE attribute mark, VM = 0xFD value mark):
//
//   item id            id                                  READ, DELETE, ...
//   item + header      id [AM 0x00 type]                   WRITE, insert, BATCH_WRITE
//   item + attribute   id AM attr                          attribute read/write
//   lock               lockbyte id [AM attr]               lock, lock-read
//   OPEN               'U' 'R' mode                        3 bytes
//   CREATE_FILE        type flag dmod AM dsep AM mod AM sep AM retr AM upd
//   SELECT             mode                                1 byte
//   read next item     listref                             absent when 0
//   list name          name (',' sent as AM) | AM file AM name
//   READPartial        id AM offset AM length              exactly two marks
//   WRITEPartial       id AM offset [AM flags]             one or two marks
//
//   read reply header  flags(N16) date-digits              0x0004 type 4, 0x0002 binary
//   filehost header    0x00 0x00 "1111"                    6 bytes, header mode
//   OPEN reply data    AM AM AM AM                         from filehost
//   rename data        old AM new
//
// Builders return VYS_WIRE_OK, or VYS_WIRE_SHORT when the output has no room
// (the writer may then hold a partial request; the caller drops it).
// Parsers return VYS_WIRE_OK or RF_EFORM and consume nothing on failure;
// results point into the parsed bytes (nothing is copied).
#pragma once

#include "vys_wire.h"

#include <cstddef>
#include <cstdint>

// Request codes (Function of a request).
enum : uint16_t {
    RF_CLEAR = 0x8024,
    RF_READ = 0x8050,
    RF_READ_LOCK = 0x8051,          // read and lock
    RF_READ_ATTR = 0x8052,          // read attribute
    RF_LOCATE = 0x8054,
    RF_UNLOCK = 0x8056,
    RF_LOCK = 0x8057,
    RF_LOCK_READ = 0x8058,          // lock and read
    RF_LOCK_READ_ATTR = 0x8059,     // lock and read attribute
    RF_UNLOCK_ALL = 0x805a,
    RF_INSERT_UNLOCK = 0x805b,
    RF_INSERT = 0x805c,
    RF_WRITE = 0x8060,              // write and unlock
    RF_WRITE_KEEP = 0x8061,         // write keeping the lock
    RF_WRITE_ATTR_UNLOCK = 0x8066,
    RF_WRITE_ATTR = 0x8067,
    RF_DELETE = 0x8068,
    RF_CLOSE = 0x8080,
    RF_OPEN = 0x8220,
    RF_CREATE_FILE = 0x8221,
    RF_DELETE_FILE = 0x8222,
    RF_CLEAR_FILE = 0x8224,
    RF_RENAME_FILE = 0x8225,
    RF_BATCH_WRITE = 0x8260,
    RF_SELECT = 0x8281,
    RF_GET_LIST = 0x8282,
    RF_SAVE_LIST = 0x8285,
    RF_DELETE_LIST = 0x8288,
    RF_READNEXT = 0x8289,
    RF_READ_SEQ = 0x828a,           // read next item
    RF_READ_SEQ_ALL = 0x828d,
    RF_WRITE_SEQ_ALL = 0x828e,
    RF_END_OF_BATCH = 0x8290,
    RF_READ_PARTIAL = 0x8294,
    RF_WRITE_PARTIAL = 0x8295,
    RF_WRITE_APPEND = 0x8296,
};

// Record marks.
enum : uint8_t {
    RF_AM = 0xFE,   // attribute mark; a newline in text items on disk
    RF_VM = 0xFD,   // value mark
};

// Open mode byte (third byte of the OPEN qualifier).
enum : uint8_t {
    RF_OPEN_UPDATE = 0x40,      // writes may replace existing items
    RF_OPEN_DEFBIT = 0x20,      // set by default, no meaning to filehost
    RF_OPEN_HEADER = 0x10,      // reads return the item header
    RF_OPEN_DEFAULT = 0x70,
    RF_OPEN_READONLY = 0x30,
};

// Lock byte of the lock requests.
enum : uint8_t {
    RF_LOCK_DEFAULT = 0x80,
    RF_LOCK_MASK = 0x80,        // mask of the lock request
    RF_LOCKREAD_MASK = 0xC0,    // mask of the lock-read requests
};

// Item types: flag word of a read header, type byte of a write header.
enum {
    RF_TYPE_TEXT = 0,
    RF_TYPE_BINARY = 2,
    RF_TYPE_4 = 4,
    RF_HDRF_BINARY = 0x0002,
    RF_HDRF_TYPE4 = 0x0004,
};

enum {
    RF_EFORM = -4,              // qualifier without the expected layout
    RF_MAX_QUAL = 255,
    RF_CREATE_TYPE = 'R',       // default type letter of CREATE_FILE
    RF_CREATE_FLAG = 0x20,      // default flag byte of CREATE_FILE
};

inline constexpr char RF_SERVER[] = "FILEHOST";

// Fixed wire layouts.
struct rf_open_qual {
    uint8_t U;      // 'U'
    uint8_t R;      // 'R'
    uint8_t Mode;   // open mode byte
};
static_assert(sizeof(rf_open_qual) == 3 && alignof(rf_open_qual) == 1);
static_assert(offsetof(rf_open_qual, Mode) == 2);

struct rf_write_hdr {
    uint8_t Mark;   // RF_AM
    uint8_t Zero;   // 0x00
    uint8_t Type;   // RF_TYPE_BINARY or RF_TYPE_4
};
static_assert(sizeof(rf_write_hdr) == 3 && alignof(rf_write_hdr) == 1);
static_assert(offsetof(rf_write_hdr, Type) == 2);

struct rf_fh_header {
    uint8_t Flags[2];   // big-endian flag word, 0
    uint8_t Date[4];    // "1111"
};
static_assert(sizeof(rf_fh_header) == 6 && alignof(rf_fh_header) == 1);
static_assert(offsetof(rf_fh_header, Date) == 2);

// filehost's item header in header mode, and its OPEN reply data.
inline constexpr uint8_t RF_FH_HEADER[sizeof(rf_fh_header)] = {0x00, 0x00, '1', '1', '1', '1'};
inline constexpr uint8_t RF_OPEN_REPLY[4] = {RF_AM, RF_AM, RF_AM, RF_AM};

// A byte string inside a message.
struct rf_bytes {
    const uint8_t *Ptr;
    size_t Len;
};

// CREATE_FILE attributes; a null text is an empty attribute. The lock codes
// hold their values already separated by RF_VM.
struct rf_create {
    uint8_t Type;               // type letter, RF_CREATE_TYPE by default
    uint8_t Flag;               // RF_CREATE_FLAG, or 0x00
    const char *DictModulo;     // attribute 1, after type and flag
    const char *DictSep;        // attribute 2
    const char *DataModulo;     // attribute 3
    const char *DataSep;        // attribute 4
    const char *Retrievals;     // attribute 5
    const char *Updates;        // attribute 6
};

// Item id or item with header: id up to the first mark, the rest after it.
struct rf_item_qual {
    rf_bytes Id;
    int HasMark;        // 1 when the qualifier holds an RF_AM
    rf_bytes Hdr;       // bytes after the first mark (empty without one)
};

// Partial transfer qualifier.
struct rf_partial {
    rf_bytes Id;
    long Offset;        // 1-based on the wire; 0 means "create/truncate" for writes
    int Length;         // READPartial: 0 = whole item
    int HasFlags;       // WRITEPartial: 1 when the flags field is present
    uint8_t Flags;      // first byte of the flags field (0 when empty)
};

// Builders (request side, and the replies filehost writes).
[[nodiscard]] int RfPutId(msg_out *o, const void *Id, size_t IdLen);
// id, then AM 0x00 Type when Type is not 0.
[[nodiscard]] int RfPutWriteQual(msg_out *o, const void *Id, size_t IdLen, uint8_t Type);
// id AM attribute number.
[[nodiscard]] int RfPutAttrQual(msg_out *o, const void *Id, size_t IdLen, int Attr);
// Lock byte (sent as given; the caller masks it) then the id.
[[nodiscard]] int RfPutLockQual(msg_out *o, uint8_t Lock, const void *Id, size_t IdLen);
[[nodiscard]] int RfPutLockAttrQual(msg_out *o, uint8_t Lock, const void *Id, size_t IdLen, int Attr);
[[nodiscard]] int RfPutOpenQual(msg_out *o, uint8_t Mode);
[[nodiscard]] int RfPutCreateQual(msg_out *o, const rf_create *c);
[[nodiscard]] int RfPutSelectQual(msg_out *o, uint8_t Mode);
// One byte, nothing when ListRef is 0.
[[nodiscard]] int RfPutSeqQual(msg_out *o, uint8_t ListRef);
// List name alone (File null or empty): each ',' sent as AM; else AM File AM List.
[[nodiscard]] int RfPutListName(msg_out *o, const char *File, const char *List);
// Data of the rename request: old AM new.
[[nodiscard]] int RfPutRenameData(msg_out *o, const void *Old, size_t OldLen, const void *New, size_t NewLen);
// id AM offset AM length.
[[nodiscard]] int RfPutReadPartialQual(msg_out *o, const void *Id, size_t IdLen, long Offset, int Length);
// id AM offset, then AM and the flags field when Flags is not null.
[[nodiscard]] int RfPutWritePartialQual(msg_out *o, const void *Id, size_t IdLen, long Offset, const rf_bytes *Flags);
// Reply qualifier of a read-all item: id, then AM and filehost's header in header mode.
[[nodiscard]] int RfPutSeqItemQual(msg_out *o, const void *Id, size_t IdLen, int HeaderMode);

// Parsers (server side, and the replies iox reads). Each takes the whole rest
// of the cursor as the qualifier.
// OPEN: exactly 3 bytes; *Mode = the third. The letters are not checked.
[[nodiscard]] int RfGetOpenQual(msg_cur *c, uint8_t *Mode);
// Item id with optional header (also the reply of read next item / read-all).
[[nodiscard]] int RfGetItemQual(msg_cur *c, rf_item_qual *q);
// READPartial: exactly two marks, offset and length decimal digits.
[[nodiscard]] int RfGetReadPartialQual(msg_cur *c, rf_partial *p);
// WRITEPartial: one or two marks, offset decimal digits, optional flags field.
[[nodiscard]] int RfGetWritePartialQual(msg_cur *c, rf_partial *p);

// filehost's rule for item writes: binary when header mode is on, the
// qualifier holds a mark and its last byte has RF_HDRF_BINARY.
int RfWriteIsBinary(const rf_item_qual *q, int HeaderMode);

// Read reply header: *Type 4, 2 or 0 from the flag word; *Date the decimal
// value of the leading digits after the flag word (0 when there are none).
void RfGetItemHeader(const uint8_t *Hdr, size_t Len, int *Type, long *Date);

// An item id is one path component: not empty, no '/' and no NUL, not "."
// or "..". 1 when the id is acceptable, else 0.
int RfItemIdOk(const void *Id, size_t IdLen);
