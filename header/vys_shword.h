// One name as one literal shell word, for commands run through "sh -c".
#pragma once

#include <cstddef>

// Writes Name into Out as a single shell word that the shell takes
// literally: enclosed in '...', each ' inside written as '\''. Out always
// receives a terminated string. 0, or -1 when Size is too small (Out then
// holds an empty word "''" when it has room for it, else "").
int VysShellWord(char *Out, size_t Size, const char *Name);

// Bytes VysShellWord needs for Name, terminator included.
size_t VysShellWordSize(const char *Name);
