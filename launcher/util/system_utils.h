// Small stateless helpers of the launcher: its own folder and version, the platform checks,
// program start, store lookup, timed waits, and wide text in fixed buffers. Every function
// reports failure by its result alone and shows nothing to the user.
//
// Capacities are counted in characters (bytes for narrow text) and include the terminator.
#pragma once

#include "ce/kernel.h"
#include "ce/types.h"

#include <cstddef>

// ---- The launcher and its platform ----

// The folder of the launcher's own executable, without a trailing backslash ("" for a program
// in the root folder). False when the path is unknown, has no backslash, or does not fit.
bool GetLauncherFolder(LPWSTR buffer, DWORD capacity);

// The fixed part of the version record of the launcher's own executable.
bool GetLauncherVersion(VS_FIXEDFILEINFO* out);

// True on Windows CE with a major version of at least `major`.
bool IsCeVersionAtLeast(DWORD major);

// True when the device's platform identifier begins with the `count` bytes of `expected`
// (compared byte by byte, case-sensitively).
bool PlatformIdStartsWith(const char* expected, DWORD count);

// Starts a program and does not wait for it.
bool StartProgram(LPCWSTR path, LPCWSTR commandLine);

// Looks up a store by name (case-sensitively); on success `profile` (at least 32 characters)
// holds its storage profile name, otherwise it is left unchanged.
bool FindStoreProfile(LPCWSTR storeName, LPWSTR profile);

// Waits the given time; true when the whole time has passed.
bool WaitMilliseconds(DWORD milliseconds);

// ---- Wide text ----

// Makes `destination` empty, then appends the texts up to the first null one. A text goes in
// whole or not at all: false, with the texts appended so far, when one does not fit.
bool JoinText(LPWSTR destination, std::size_t capacity, LPCWSTR s1 = nullptr, LPCWSTR s2 = nullptr,
              LPCWSTR s3 = nullptr, LPCWSTR s4 = nullptr);
// As JoinText, behind what `destination` already holds.
bool AppendText(LPWSTR destination, std::size_t capacity, LPCWSTR s1 = nullptr,
                LPCWSTR s2 = nullptr, LPCWSTR s3 = nullptr, LPCWSTR s4 = nullptr);

// True when the first `count` characters of both texts are equal without regard to case.
bool MatchPrefix(LPCWSTR text, LPCWSTR prefix, std::size_t count);

// True when `word` occurs in the non-empty `text`; only ASCII letters are compared without
// regard to case.
bool ContainsNoCase(LPCWSTR text, LPCWSTR word);

// True when every character is a digit, a blank, '+', '-' or '.' (the empty text passes).
bool IsNumericText(LPCWSTR text);

// A decimal number from 0 to 255.
bool ParseByteValue(LPCWSTR text, BYTE* out);

// A decimal number that fits in 32 bits, with an optional sign; `negative` (may be null) tells
// whether the sign was '-'. At most 128 bytes of text.
bool ParseUnsigned32(const char* text, DWORD* value, bool* negative);

// Normalises a number to a sign character (' ' or '-') followed by its digits and at most one
// '.'. A blank after the number ends it. `capacity` bytes are available in `result`.
bool NormalizeNumber(const char* text, char* result, std::size_t capacity);

// Converts the text into the system's ANSI code page. False, with an empty buffer, unless the
// whole text fits together with its terminator.
bool ToNarrowText(LPCWSTR text, char* buffer, std::size_t capacity);
