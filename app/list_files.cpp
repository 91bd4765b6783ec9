// F: list the files matching a file pattern.
#include "app/commands.h"
#include "app/line_input.h"
#include "platform/console.h"
#include "platform/file_search.h"

#include <string>

void listFiles() {
  print("\nEnter directory to display: ");
  flush();
  std::string line;
  int got = readLine(&line, FILE_NAME_CAPACITY);
  if (got == LINE_END) return;
  int found = got == LINE_OK ? searchFiles(trimmed(line).c_str(),
                                           [](const char* name, void*) {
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
