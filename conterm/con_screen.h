// conterm's screen output: the host's screen codes translated into the
// local terminal's control strings from terminfo, or written unchanged.
#pragma once

#include <cstddef>

#include "vys_types.h"

// Terminal type used when TERM is not set.
#define CON_DEFAULT_TERM "q5"

// Sets up the terminal description for the output descriptor (TERM, or
// "q5" when TERM is unset; JXROOT/share/terminfo is searched after the
// usual places). 0, or -1 when the description is not usable.
int SetupTerminfo();

// Writes Count bytes unchanged when Translate is not 0; otherwise
// translates them and writes the translation. The translator keeps its
// state between calls, so a sequence may be split between messages.
void ConvertBuff(int Translate, const uchar *Bytes, int Count);

// Writes the string capability Name to standard output (putp) and flushes.
// 0, or -1 when Name is not a string capability.
int ExecCap(const char *Name);

// Writes the whole buffer to the output descriptor: a short write goes on
// with the rest, EINTR is retried, EAGAIN waits up to a second for room.
// 0, or -1 after a failure (reported with perror; the rest is lost).
int WriteToTerm(const uchar *Buf, size_t Len);

// Descriptor the translation is written to (standard output unless a test
// sets another).
void ConSetOutputFd(int Fd);

// Puts the translator back to its start: state 0, cursor 0,0, buffers
// empty. Tests only; conterm never resets it.
void ConResetTranslator();
