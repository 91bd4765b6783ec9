// Start-up and shutdown of the whole program; returns the exit status.
// Whatever the standard library throws on the way ends the program with a
// message and FATAL_EXIT_STATUS, the terminals given back.
#pragma once

int runPellorin(int argc, char** argv);
