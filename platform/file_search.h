// Finding normal files by a file pattern: a path whose last component may
// hold the wildcards * and ?. Normal files are regular files (or links to
// them) whose names do not begin with "." ; directories, devices, sockets,
// FIFOs, dangling links and hidden files never match.
#pragma once

// Calls onMatch with the name (without its path) of each match, in the
// order the directory gives them, until it returns false. Returns the
// number of matches, or -1 when the directory cannot be searched.
int searchFiles(const char* spec, bool (*onMatch)(const char* name, void* context), void* context);
// True when at least one normal file matches spec.
bool normalFileMatches(const char* spec);
// True when the last component of spec holds a wildcard, so that spec is
// a pattern rather than the name of one file.
bool isFilePattern(const char* spec);
