// "/Xfrom /Oto": a Sample Dump file of one sample (dump header and data
// packets, as a Sample Dump receive writes it) becomes a WAV file, and a
// mono WAV file becomes a Sample Dump file that S sends with the Sample
// Dump handshake. libsndfile reads and writes the WAV side; the dump is
// read and written here, a packet at a time, and the first fault in it
// ends the conversion with nothing written.
#pragma once

// Returns the exit status: 0, or 5 when the conversion failed.
int convertSampleFile(const char* from, const char* to);
