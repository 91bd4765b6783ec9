// Opening the run's MIDI port, with the words a new user needs when it
// does not open: with no port named and none called MPU401 (the name the
// program looks for by default), the one raw MIDI port of the machine is
// used, saying so in one line, and with none or several they are listed
// with the option that names each; a port refused for lack of permission
// says which group to join, and a busy one what holds ports open.
#pragma once

#include <string>

struct MidiPort;

// Opens name into port (unwatched), as midiOpen does. `named`: the user
// gave the name (/D); otherwise it is the default. Everything said goes to
// standard error. Returns 0 or an errno value; *tried is the name that was
// tried last, for the "didn't open" line.
int openRunPort(MidiPort* port, const std::string& name, bool named, std::string* tried);

// The line (without "pellorin: " and the line end) that tells a user what
// to do about a port refused with err, or empty when there is nothing to
// tell: EACCES and EPERM, the group to join; EBUSY, what holds it.
std::string portRefusalAdvice(const std::string& name, int err);
