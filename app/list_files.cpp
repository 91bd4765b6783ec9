// F: list the files matching a file pattern.
#include "app/commands.h"
#include "app/line_input.h"
#include "platform/console.h"
#include "platform/file_search.h"

#include <string>

void listFiles() {
  std::string pattern;
  if (!askFileName("\nEnter directory to display: ", &pattern)) return;
  // An empty pattern, which also stands for a line too long, skips the search and takes -1, so it
  // ends in the same message as no match.
  int found = !pattern.empty() ? searchFiles(pattern.c_str(),
                                             [](const char* name, void*) {
                                               // Each name starts its own line, so the last one is
                                               // still open until the newline after the search.
                                               print("\n%-16s", name);
                                               return true;
                                             },
                                             nullptr)
                               : -1;
  if (found <= 0) {
    print("\nNo matching files.\n");
    return;
  }
  print("\n");
}
