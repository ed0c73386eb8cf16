// Password scrambler: the reversible "+" form in which passwords rest in the
// users file and travel inside session-connect messages. One object, linked by
// hubd and tabler (library target `scrambler`).
//
// "+" form: byte 0 is '+', then one scrambled byte per clear byte, in order.
// An empty password is "+" alone.
//
// Each byte: x = Explore(key, clear), out = Decay(x); then key += Step (8-bit
// wrap). The key starts at the seed character, taken as a signed 8-bit value,
// modulo Modulus (truncating, so a seed of 0x80 or above starts at zero or
// below). Only bytes 0x20..0x7F are mixed: Mask keeps the key within the low
// five bits, so a mixed byte stays in its own 32-byte block of 0x20..0x7F and
// is never NUL, a line feed or a session-text end mark (0xFE, 0xFF). Every
// other byte passes unchanged, which keeps the form reversible and line-safe
// for any input.
#pragma once

#include <cstddef>

// The three parameters. Stored users files and the hosts that exchange "+"
// forms depend on them: every host of an installation must use the same.
struct scr_params {
    int Modulus;   // 1..127: start of the key is the seed modulo this
    int Step;      // 1..127: key advance after each byte
    int Mask;      // 0..0x1F: key bits mixed into a byte
};

// Defaults, in force when the settings file does not exist.
inline constexpr scr_params ScrDefaultParams = {.Modulus = 13, .Step = 7, .Mask = 0x1F};

// Settings file. Optional; when present it must be a regular file owned by
// root with no access for group or others (mode 0600 or 0400). Lines:
//     # comment
//     modulus 13
//     step 7
//     mask 0x1f
// Numbers in C notation (decimal, 0x hex, 0 octal); a keyword left out keeps
// its default; any other line makes the file invalid.
inline constexpr char ScrParamFile[] = "/etc/VYS-SCRAMBLE";

// Reads the settings file at Path into Out. A missing file gives the
// defaults and 0. 11018 for a file with a bad line, a value out of range, a
// wrong owner or mode; Out is then the defaults.
[[nodiscard]] int ScrReadParams(const char *Path, scr_params *Out);

// Installs P for this process (tabler options, tests). 11018 when a value is
// out of range; the parameters in force stay. A null P drops what is
// installed: the next use reads the settings file again.
[[nodiscard]] int ScrSetParams(const scr_params *P);

// The parameters in force: on the first call without ScrSetParams, read from
// ScrParamFile. Returns that reading's result (11018 for an invalid file,
// then *Out holds the defaults but the scrambler refuses to work, so that a
// host never produces forms its peers cannot read).
[[nodiscard]] int ScrGetParams(scr_params *Out);

// Seed of a text that stands before a password: its last character, or NUL
// for an empty text (nothing before the text is read).
char ScrSeed(const char *Text, size_t Len);

// Writes the "+" form of the NUL-terminated Clear into Out and terminates it;
// *Count gets the form's length (strlen(Clear) + 1). Out must hold
// strlen(Clear) + 2 bytes, else 11074 and Out is left empty. 11018 when the
// parameters are invalid. The clear text is never traced.
[[nodiscard]] int Roquet(char Seed, const char *Clear, int *Count, char *Out, size_t OutSize);

// Turns the Length bytes of a "+" form back into clear text in Out,
// NUL-terminated. Byte 0 is skipped unchecked; Length 1 or less gives "".
// Out must hold Length bytes (Length - 1 and the NUL), else 11074 and Out is
// left empty. 11018 when the parameters are invalid.
[[nodiscard]] int Scyens(char Seed, int Length, const char *Scrambled, char *Out, size_t OutSize);

// Key-mixing step: Byte XOR (Key AND Mask) for bytes 0x20..0x7F, other bytes unchanged.
signed char Explore(signed char Key, signed char Byte);

// Letter-rotation step: ROT13 within A-Z and a-z; every other byte unchanged.
signed char Decay(signed char Byte);
