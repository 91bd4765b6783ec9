// pellorin-bench: runs the benchmarks and prints their table; with
// --markdown FILE it also writes the table for the README there.
#include "benchmarks.h"
#include "measure.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: pellorin-bench [--runs N] [--markdown FILE] [NAME...]\n"
               "Runs the named benchmarks (all when none is named) and prints a table.\n\n");
  for (const auto& b : bench::allBenchmarks()) std::fprintf(to, "  %-10s %s\n", b.name, b.summary);
}

// A table cell must not end its row early.
std::string cell(std::string text) {
  // Moving on by two steps over the backslash and the bar just written; otherwise find would meet
  // the same bar again and never finish. "a|b" becomes "a\|b", and the search goes on from 3
  // instead of 1.
  for (size_t at = 0; (at = text.find('|', at)) != std::string::npos; at += 2) text.replace(at, 1, "\\|");
  return text;
}

// The run count only goes into the opening sentence, so it must be the one the benchmarks were
// given. The blank line after that paragraph lets the table begin.
std::string markdown(const std::vector<bench::Row>& rows, const bench::Machine& machine, int runs) {
  std::string out = "Measured " + machine.date + " on " + machine.cpus + " CPUs (nproc), " + machine.model +
                    ", " + machine.kernel + ". The ratio is the program's figure divided by the limit's, which " +
                    "was measured in the same run on the same kind of pseudo-terminal (Unix98 `/dev/pts`); " +
                    "throughput and handshake figures are medians of " + std::to_string(runs) + " runs.\n\n";
  out += "| Figure | Pellorin | Limit, same run | Ratio | Command |\n|---|---|---|---|---|\n";
  for (const auto& r : rows)
    out += "| " + cell(r.figure) + " | " + cell(r.program) + " | " + cell(r.limit) + " | " + cell(r.ratio) + " | " +
           cell(r.command) + " |\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Settings settings;
  settings.self = argv[0];
  std::string markdownPath;
  // Pointers into the list allBenchmarks() returns by reference, so that list must stay in place
  // until the runs end. Names keep their command-line order, and one given twice runs twice.
  std::vector<const bench::Benchmark*> chosen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    } else if (arg == "--runs" && i + 1 < argc) {
      // atoi gives 0 for text that starts with no number, so the check below turns that away along
      // with 0 and negative counts.
      settings.runs = std::atoi(argv[++i]);
      if (settings.runs < 1) {
        std::fprintf(stderr, "pellorin-bench: --runs needs a count of at least 1\n");
        return 2;
      }
    } else if (arg == "--markdown" && i + 1 < argc) {
      markdownPath = argv[++i];
    } else {
      // An option given last, without its value, also lands here and is reported as an unknown
      // argument.
      const bench::Benchmark* found = nullptr;
      for (const auto& b : bench::allBenchmarks())
        if (arg == b.name) found = &b;
      if (found == nullptr) {
        std::fprintf(stderr, "pellorin-bench: unknown argument %s\n\n", arg.c_str());
        usage(stderr);
        return 2;
      }
      chosen.push_back(found);
    }
  }
  if (chosen.empty())
    for (const auto& b : bench::allBenchmarks()) chosen.push_back(&b);

  const bench::Machine machine = bench::describeMachine();
  // Progress goes to standard error, which leaves standard output to the results alone.
  std::cerr << "pellorin-bench on " << machine.cpus << " CPUs, " << machine.model << ", " << machine.kernel << "\n";
  // Rows are held back until the last benchmark is done, so a late failure also drops the rows of
  // those that succeeded.
  std::vector<bench::Row> rows;
  for (const auto* b : chosen) {
    std::cerr << b->name << ": " << b->summary << std::endl;
    try {
      auto got = b->run(settings);
      rows.insert(rows.end(), got.begin(), got.end());
    } catch (const std::exception& e) {
      // A figure from a broken transfer would be a lie: nothing is written.
      std::cerr << "pellorin-bench: " << b->name << " failed: " << e.what() << std::endl;
      return 1;
    }
  }

  for (const auto& r : rows)
    std::cout << r.figure << "\n    pellorin: " << r.program << "\n    limit:    " << r.limit
              << "\n    ratio:    " << r.ratio << "\n";
  if (!markdownPath.empty()) {
    std::ofstream out(markdownPath);
    out << markdown(rows, machine, settings.runs);
    // Flushing pushes buffered text out before the test, so a full disk shows here. A file that
    // could not be opened has already failed the stream and is caught by the same test. The
    // results are on standard output by then.
    if (!out.flush()) {
      std::fprintf(stderr, "pellorin-bench: cannot write %s\n", markdownPath.c_str());
      return 1;
    }
  }
  return 0;
}
