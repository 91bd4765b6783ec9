// Start-up and shutdown of the whole program; returns the exit status.
#pragma once

int runPellorin(int argc, char** argv);
