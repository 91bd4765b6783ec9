// "/Xfrom /Oto": a Sample Dump file of one sample (dump header and data
// packets, as a Sample Dump receive writes it) becomes a WAV file, and a
// mono WAV file becomes a Sample Dump file that S sends with the Sample
// Dump handshake. libsndfile reads and writes the WAV side; the dump is
// read and written here, a packet at a time, and the first fault in it
// ends the conversion with nothing written.
#pragma once

#include "platform/console_output.h"

// Everything the two formats share goes across: the samples, the rate, the
// bit depth, the loop (the WAV file's smpl chunk) and, in the WAV file's
// comment, the sample number and the rest of the dump header. A dump file
// may hold other SysEx messages too, which are passed over and counted,
// and several samples, which become to-1.wav, to-2.wav and so on.
// sampleNumber >= 0 gives a WAV file's Sample Dump that sample number.
// Its error lines are printed where errors says; the lines of the result
// (what was converted, the warnings about it) on standard output.
// Returns the exit status: 0, or 5 when the conversion failed.
int convertSampleFile(const char* from, const char* to, int sampleNumber, ErrorLines errors);
