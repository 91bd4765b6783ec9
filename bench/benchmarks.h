// The benchmarks: the real pellorin binary on a pseudo-terminal console,
// its MIDI port another pseudo-terminal with the instrument emulator at the
// far end. Each figure comes with the limit it is compared with, measured
// in the same run on the same kind of pseudo-terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

struct Row {
  std::string figure;
  std::string program;  // pellorin's figure
  std::string limit;    // what it is measured against
  std::string ratio;
  std::string command;
};

struct Settings {
  std::string self;  // how this binary was invoked, for the command column
  int runs = 5;      // repetitions of the timed transfers; the median counts
};

struct Benchmark {
  const char* name;
  const char* summary;
  std::function<std::vector<Row>(const Settings&)> run;
};

const std::vector<Benchmark>& allBenchmarks();

}  // namespace bench
