// The program's text on standard output, from any thread, and a one-line
// status shown in place on standard error when that is a terminal. Every
// write goes through one lock, so a status line is never left in the
// middle of the program's text: it is erased before any other text is
// printed and drawn again by the next setStatusLine.
//
// Standard output that can no longer take the text (a pipe whose reader
// has gone, a full disk, a closed descriptor) ends the program at once, on
// whatever thread wrote, with OUTPUT_LOST_EXIT_STATUS: what it would still
// say is lost, and a script must not take the silence for success. The end
// is that of a fatal signal (exit_cleanup.h: terminals given back, a
// receive's temporary file removed), with one line on standard error.
#pragma once

#include <poll.h>
#include <string>

constexpr int OUTPUT_LOST_EXIT_STATUS = 1;

int print(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Where the program's own error lines go (not the first dialog's texts):
// app/options.h, errorLinesFor, decides it from the command line.
enum class ErrorLines { STANDARD_OUTPUT, STANDARD_ERROR };
// Prints one such line where told, in the order of the text around it.
int printErrorLine(ErrorLines where, const char* format, ...) __attribute__((format(printf, 2, 3)));
void putChar(int c);
void flush();
// What has been printed since the last line end: the prompt a line is
// being typed after.
std::string openOutputLine();
// A line typed at a terminal has ended the row with its echo: what is
// printed next starts a row of its own.
void noteTypedLineEnd();
// Shows text as the status line, drawn only at the start of a line (never
// over a prompt). An empty text erases it.
void setStatusLine(const std::string& text);

// For a wait in poll: standard output, watched for the error a pipe shows
// once its reader has gone, so that a program with nothing to print still
// ends then. checkOutputWatch ends the program when the poll saw it.
pollfd outputWatch();
void checkOutputWatch(const pollfd& watched);
// Sleeps ms milliseconds, ending the program meanwhile should standard
// output go: for a wait that has no input to look at.
void sleepWatchingOutput(int ms);
