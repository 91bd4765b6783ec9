// The program's text on standard output, from any thread, and a one-line
// status shown in place on standard error when that is a terminal. Every
// write goes through one lock, so a status line is never left in the
// middle of the program's text: it is erased before any other text is
// printed and drawn again by the next setStatusLine.
#pragma once

#include <string>

int print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void putChar(int c);
void flush();
// Shows text as the status line, drawn only at the start of a line (never
// over a prompt). An empty text erases it.
void setStatusLine(const std::string& text);
