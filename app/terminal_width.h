// Lines that fit the terminal they are shown on: /M cuts its lines to the
// width of the terminal standard output is, so that a long line never
// wraps and scrolls the ones before it away; in a pipe or a file the lines
// stay whole. The width is asked for at each use, so a resized window is
// followed at once without a SIGWINCH handler.
#pragma once

#include <cstddef>
#include <string>

// The columns of the terminal standard output is; 0 when it is none, or a
// terminal that does not say.
size_t outputColumns();
// Each line of text cut to at most columns characters, never inside a
// UTF-8 character; the line ends stay. columns 0: text as it is.
std::string fitToColumns(const std::string& text, size_t columns);
