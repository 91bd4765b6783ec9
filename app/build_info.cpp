/*
 * Prints two lines to stdout; an optional library that is compiled out is named as absent.
 */
#include "app/build_info.h"

#include "platform/console.h"
#include "platform/midi_port.h"

#include <cstdio>

#ifdef PELLORIN_HAVE_ALSA
#include <alsa/asoundlib.h>
#endif
#ifdef PELLORIN_HAVE_SNDFILE
#include <sndfile.h>
#endif

int printBuildInfo() {
  print("pellorin %s\n", PELLORIN_VERSION);
  print("built with: MIDI backends: %s", midiBackendNames());
#ifdef PELLORIN_HAVE_ALSA
  print("; libasound %s", snd_asoundlib_version());
#else
  print("; without libasound");
#endif
#ifdef PELLORIN_HAVE_SNDFILE
  print("; %s\n", sf_version_string());
#else
  print("; without libsndfile\n");
#endif
  flush();
  // Buffered text can fail as late as the flush, so the error flag is read after it.
  return ferror(stdout) ? STATUS_VERSION_UNWRITTEN : 0;
}
