// "/Xfrom /Oto": a Sample Dump file (dump header and data packets, as a
// Sample Dump receive writes it) becomes a WAV file, and a WAV file
// becomes a Sample Dump file that S sends with the Sample Dump handshake.
// libsndfile does the encoding both ways.
#pragma once

// Returns the exit status: 0, or 5 when the conversion failed.
int convertSampleFile(const char* from, const char* to);
