// The values of the options beyond the original program, through the real
// binary: a bad value ends with status 2 before the port is tried, the
// limits are taken, and without the options nothing the program prints
// has changed.
#include "e2e_support.h"
#include "e2e/receive_then_send.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <optional>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using emu::Bytes;
using rig::ExitStatus;
using namespace e2e;

// ------------------------------------------------------------------ bad values

TEST(OptionValuesE2E, BadValueEndsWithStatusTwoBeforeThePortIsTried) {
  const std::string pause = "ERROR: /W needs a pause in milliseconds from 0 to 10000, not ";
  const std::string quiet = "ERROR: /T needs a time in seconds from 1 to 3600, not ";
  const std::string model = "ERROR: /H1 needs a model ID of two hexadecimal digits, not ";
  const std::string pair = "ERROR: /X and /O go together: /Xfrom /Oto converts a Sample Dump file to WAV or back!\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"/W"}, pause + "\"\"!\n"},
      {{"/Wx"}, pause + "\"x\"!\n"},
      {{"/W10001"}, pause + "\"10001\"!\n"},
      {{"/W-1"}, pause + "\"-1\"!\n"},
      {{"/W1.5"}, pause + "\"1.5\"!\n"},
      {{"/W99999999999999999999999"}, pause + "\"99999999999999999999999\"!\n"},
      {{"/T0"}, quiet + "\"0\"!\n"},
      {{"/T3601"}, quiet + "\"3601\"!\n"},
      {{"/T"}, quiet + "\"\"!\n"},
      {{"/T2s"}, quiet + "\"2s\"!\n"},
      {{"/I"}, "ERROR: /I needs a file name!\n"},
      {{"/X"}, "ERROR: /X needs a file name!\n"},
      {{"/Xa.syx"}, pair},
      {{"/Ob.wav"}, pair},
      {{"/Xa.syx", "/O"}, "ERROR: /O needs a file name!\n"},
      {{"/H11g"}, model + "\"1g\"!\n"},
      {{"/H1-1"}, model + "\"-1\"!\n"},
      {{"/H1zz", "/W"}, model + "\"zz\"!\n"},
      // The first bad value is the one reported.
      {{"/Wx", "/T0"}, pause + "\"x\"!\n"},
      {{"/W150", "/T0", "/I"}, quiet + "\"0\"!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(argsLine(c.args));
    rig::RunResult r = runWithoutPort(c.args);
    EXPECT_EQ(r.status, ExitStatus::exited(2));
    EXPECT_EQ(r.out, kBanner + "\n" + c.message);
    EXPECT_EQ(r.err, "");
  }
}

TEST(OptionValuesE2E, LimitsAreAcceptedAndTheMenuComesUp) {
  emu::Instrument instrument;
  for (const char* option : {"/W0", "/W10000", "/T1", "/T3600", "/P"}) {
    SCOPED_TRACE(option);
    // Input that ends at once is Esc at the menu.
    rig::RunResult r = rig::runToEnd({instrument.portOption(), option});
    EXPECT_EQ(r.status, ExitStatus::exited(0));
    EXPECT_EQ(r.out, kBanner + kMenu);
    EXPECT_EQ(r.err, "");
  }
}

// ------------------------------------------------------------------ unchanged without the options

TEST(OptionsAbsentE2E, ReceiveAndSendPrintExactlyThePlainText) {
  Session s;
  rig::Options options;
  options.separateStderr = true;
  ASSERT_TRUE(s.start({}, options));
  ReceiveThenSend run;
  run.dump = emu::plainBank(6 * 50, 50, 3);
  receiveThenSend(s, &run);
  if (HasFatalFailure()) return;
  EXPECT_EQ(run.saved, run.dump);
  EXPECT_EQ(run.wire, run.dump);
  EXPECT_EQ(s.program.transcript(), run.expectedText);
  EXPECT_EQ(s.program.stderrText(), "");
}

}  // namespace
