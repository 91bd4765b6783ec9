// /I on the Roland formats met in real patch libraries, through the real
// binary: the old format of the Juno-106, JX-8P, MKS-50, MKS-70 and JX-10
// (no checksum, whatever its bytes look like), model IDs of more than one
// byte (JD-Xi 00 00 00 0E, 00 10) with their checksums checked, every
// message that carries a checksum (an RQ1 too), and real-time bytes inside
// a message passed over and counted. The files are small ones made by hand
// in tests/data/inspect, each showing one format.
#include "e2e_support.h"

#include <string>

namespace {

using rig::ExitStatus;
using namespace e2e;

const std::string kAllRight = "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 0\n";

TEST(RolandFormatsE2E, InspectionReadsEachFormatAsRolandDefinesIt) {
  struct Case {
    const char* file;
    std::string summary;
    int status;
  };
  const Case cases[] = {
      // Sixteen Juno-106 patches, numbered where a newer message has its
      // command (12 DT1, 42 DAT among them): no checksum to fail.
      {"juno106_bank.syx",
       "Dump file juno106_bank.syx: 384 bytes.\nSysEx messages: 16\n  manufacturer 41: 16\n" + kAllRight +
           "The dump is clean.\n",
       0},
      // JD-Xi DT1 and RQ1 (model 00 00 00 0E), DT1 of models 00 10 and 00 3F.
      {"extended_models.syx",
       "Dump file extended_models.syx: 92 bytes.\nSysEx messages: 5\n  manufacturer 41: 5\n" + kAllRight +
           "The dump is clean.\n",
       0},
      // The same with a data byte of the second JD-Xi DT1 changed.
      {"extended_models_corrupted.syx",
       "Dump file extended_models_corrupted.syx: 92 bytes.\nSysEx messages: 5\n  manufacturer 41: 5\n"
       "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 1\n"
       "WARNING: The dump is not clean:\n  at byte 26: Roland checksum fails\n",
       5},
      // The README's RQ1 with its size changed and its checksum not.
      {"rq1_bad_checksum.syx",
       "Dump file rq1_bad_checksum.syx: 13 bytes.\nSysEx messages: 1\n  manufacturer 41: 1\n"
       "Messages cut short (no F7): 0\nBytes outside messages: 0\nChecksums that fail: 1\n"
       "WARNING: The dump is not clean:\n  at byte 0: Roland checksum fails\n",
       5},
      // F0 41 10 1E 12 00 00 F8 00 01 7F F7: one DT1 with a clock byte in it.
      {"realtime_inside.syx",
       "Dump file realtime_inside.syx: 12 bytes.\nSysEx messages: 1\n  manufacturer 41: 1\n" + kAllRight +
           "Real-time bytes inside messages, passed over: 1\nThe dump is clean.\n",
       0},
  };
  rig::Options options;
  options.cwd = rig::testData("inspect");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    rig::RunResult r = rig::runToEnd({kNoPort, std::string("/I") + c.file}, {}, rig::Millis{10000}, options);
    EXPECT_EQ(r.status, ExitStatus::exited(c.status));
    EXPECT_EQ(r.out, kBanner + "\n" + c.summary);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
