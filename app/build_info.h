// What this binary is, for /V and --version: its version on the first
// line, then one line saying which MIDI backends and libraries it was
// built with (and the versions of the libraries it runs with).
#pragma once

// The version did not reach standard output (closed, full, a broken pipe):
// a script reading it must not take the silence for success.
constexpr int STATUS_VERSION_UNWRITTEN = 1;

// Prints both lines and flushes them; returns 0 once they are out, or
// STATUS_VERSION_UNWRITTEN.
int printBuildInfo();
