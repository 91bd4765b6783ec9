// The manual page through man and /bin/sh: its EXAMPLES run as written,
// and it renders without a warning from groff.
#include "app/options.h"
#include "e2e_support.h"
#include "e2e/help_and_man.h"
#include "emulator/sds_format.h"
#include "transfer/transfer_state.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace e2e;

// The EXAMPLES, run as written by /bin/sh, in order, in one directory, with
// the emulated instrument's port in place of hw:1,0,0: the receive of a
// dump that ends by the quiet time, the send of a directory's dumps, the
// check of the dump received, the conversion of a Sample Dump.
TEST(ManualPage, ExamplesRunAsWritten) {
  if (!haveMan()) GTEST_SKIP() << "man is not installed (Debian package man-db)";
  std::vector<std::string> commands;
  for (const std::string& line : manSection(runMan({"-l", PELLORIN_MANUAL_PAGE}).out, "EXAMPLES")) {
    const size_t at = line.find_first_not_of(' ');
    if (at != std::string::npos && line.compare(at, 9, "pellorin ") == 0) commands.push_back(line.substr(at));
    // A receive piped a typed R: it exits 0 on a second run, doing nothing.
    EXPECT_EQ(line.find("printf"), std::string::npos) << line;
  }
  ASSERT_EQ(commands.size(), 4u);

  emu::Instrument instrument;
  rig::TempDir dir;
  std::filesystem::create_directory(dir / "dumps");
  const emu::Bytes first = emu::plainBank(80, 40, 1), second = emu::plainBank(60, 30, 2);
  dir.write("dumps/a.syx", std::string(first.begin(), first.end()));
  dir.write("dumps/b.syx", std::string(second.begin(), second.end()));
  const emu::Bytes wave = emu::joinMessages(emu::sds::dumpMessages(emu::sds::makeSample(200)));
  dir.write("wave.syx", std::string(wave.begin(), wave.end()));
  const emu::Bytes dump = emu::plainBank(3 * 20, 20, 9);

  const std::string bin = std::filesystem::path(rig::kPellorinBinary).parent_path().string();
  for (std::string command : commands) {
    SCOPED_TRACE(command);
#ifndef PELLORIN_HAVE_SNDFILE
    if (command.find("--convert") != std::string::npos) continue;  // built without conversion
#endif
    for (size_t at = command.find("hw:1,0,0"); at != std::string::npos; at = command.find("hw:1,0,0", at))
      command.replace(at, 8, instrument.portPath());
    rig::Options options;
    options.binary = "/bin/sh";
    options.cwd = dir.path();
    options.env = {"PATH=" + bin + ":/usr/bin:/bin"};
    options.input = rig::Input::Pipe;
    options.keepInputOpen = true;
    options.separateStderr = true;
    instrument.clearRecord();
    rig::Program program;
    ASSERT_TRUE(program.start({"-c", command}, options));
    if (command.find(" -r ") != std::string::npos) {
      ASSERT_TRUE(program.expect(e2e::kStartDump));
      ASSERT_TRUE(instrument.send(dump));
    }
    EXPECT_EQ(program.waitExit(20000ms), rig::ExitStatus::exited(0)) << program.transcript() << program.stderrText();
    EXPECT_EQ(program.stderrText(), "");
    if (command.find(" -r ") != std::string::npos) {
      EXPECT_TRUE(e2e::sameBytes(dir.read("bank.syx"), dump));
    }
    if (command.find(" -s ") != std::string::npos) {
      emu::Bytes both = first;
      both.insert(both.end(), second.begin(), second.end());
      EXPECT_TRUE(e2e::sameBytes(e2e::wireAfter(instrument, both.size()), both));
    }
  }
#ifdef PELLORIN_HAVE_SNDFILE
  EXPECT_GT(e2e::sizeOf(dir / "wave.wav"), 0);
#endif
}

// groff's warnings all on (-ww), in the C and a UTF-8 locale and at two
// widths: a page that renders with a warning is a page with a fault.
TEST(ManualPage, RendersWithoutWarnings) {
  if (!haveMan()) GTEST_SKIP() << "man is not installed (Debian package man-db)";
  for (const char* locale : {"C", "C.UTF-8"}) {
    for (const char* width : {"80", "60"}) {
      SCOPED_TRACE(std::string(locale) + " " + width);
      rig::Options options;
      options.binary = "man";
      options.env = {std::string("LC_ALL=") + locale, std::string("MANWIDTH=") + width, "MANPAGER", "PAGER"};
      options.separateStderr = true;
      rig::RunResult r = rig::runToEnd({"--warnings=w", "-l", PELLORIN_MANUAL_PAGE}, {}, 20000ms, options);
      ASSERT_FALSE(r.timedOut);
      EXPECT_EQ(r.status, rig::ExitStatus::exited(0));
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.out.rfind("PELLORIN(1)", 0), 0u) << r.out.substr(0, 400);
    }
  }
}

}  // namespace
