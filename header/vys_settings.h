// Settings from the environment and decimal numbers from text: one reader
// for every program, so that a setting is either taken as a whole number in
// its range or not at all.
//
// Each setting is read where its user reads it (once per process, or at every
// connect); these calls keep nothing.
#pragma once

// Decimal text (an optional sign, then digits; nothing before or after):
// true with *Out when it is a number from Lo to Hi; false leaves *Out as it is.
[[nodiscard]] bool VysParseInt(const char *Text, long long Lo, long long Hi, long long *Out);
[[nodiscard]] bool VysParseInt(const char *Text, int Lo, int Hi, int *Out);

// The environment variable Name as a whole decimal number from Lo to Hi;
// Default when it is unset, empty, not a number or out of range.
int VysEnvInt(const char *Name, int Lo, int Hi, int Default);

// A switch: 1 when Name holds a number other than 0, 0 when it holds 0,
// Default when it is unset or holds anything else.
int VysEnvFlag(const char *Name, int Default);
