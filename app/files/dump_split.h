// "--split DIR FILE...": each SysEx message of the dump files into a file
// of its own in DIR, for an instrument or librarian that takes one patch a
// file: DIR/stem-001.syx, -002 and so on (stem: the dump file's name
// without its extension; more digits once there are more than 999). A
// Sample Dump, its header with the packets after it on its channel, is one
// file. Real-time bytes inside a message are left out, as a receive
// passes them over; a message cut short and bytes outside messages are
// skipped, each with a warning line on standard error.
//
// All or nothing: DIR is made when missing (one level), no existing file is
// written over (the run is refused before a byte is written), and the
// files are written under hidden names and take theirs only when every one
// is whole; a failure removes what this run made. Files are read twice, a
// block at a time: once to find the messages, once to copy them.
#pragma once

#include <string>
#include <vector>

// Returns 0 when every file was written, 5 when none was.
int splitDumpFiles(const std::string& dir, const std::vector<std::string>& files);
