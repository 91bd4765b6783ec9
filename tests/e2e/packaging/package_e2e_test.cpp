// cpack -G DEB: the packages it builds, looked at with dpkg-deb, and, as
// root, the program's package installed with dpkg into a scratch root whose
// database holds this machine's entries for the packages it depends on, so
// that dpkg checks Depends for real and the machine itself is not touched;
// the installed program then runs.
#include "e2e_support.h"

#include <unistd.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rig::ExitStatus;
namespace fs = std::filesystem;

// Builds the Debian packages from the build directory's CPack configuration and examines them in
// two stages: dpkg-deb reads their file lists and control fields, then, for root alone, the
// program's package goes into a scratch root. The external commands go through run, which keeps
// standard error apart so that the output can be parsed, and which records a timeout as a failure
// without ending the test. The names parsed from Depends serve twice, for the library checks and
// to seed the scratch database.
rig::RunResult run(const std::string& binary, const std::vector<std::string>& args, rig::Millis limit = 60000ms) {
  rig::Options options;
  options.binary = binary;
  options.separateStderr = true;
  rig::RunResult r = rig::runToEnd(args, {}, limit, options);
  EXPECT_FALSE(r.timedOut) << binary;
  return r;
}

bool haveDpkg() { return access("/usr/bin/dpkg-deb", X_OK) == 0 && access("/usr/bin/dpkg", X_OK) == 0; }

// The files a package holds, as "usr/bin/pellorin", without directories.
std::set<std::string> contents(const fs::path& deb) {
  std::set<std::string> files;
  std::istringstream in(run("dpkg-deb", {"--contents", deb.string()}).out);
  std::string line;
  while (std::getline(in, line)) {
    // The listing has the form of a verbose tar listing, in which a leading 'd' in the mode column
    // marks a directory.
    if (line.empty() || line[0] == 'd') continue;
    const size_t at = line.find("./");
    if (at != std::string::npos) files.insert(line.substr(at + 2));
  }
  return files;
}

std::string field(const fs::path& deb, const std::string& name) {
  std::string value = run("dpkg-deb", {"--field", deb.string(), name}).out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

// "libasound2 (>= 1.0.16), libc6 (>= 2.34)" -> the names.
std::vector<std::string> dependencyNames(const std::string& depends) {
  std::vector<std::string> names;
  std::istringstream in(depends);
  std::string part;
  while (std::getline(in, part, ',')) {
    // " libc6 (>= 2.34)" has its name at 1 and the next blank at 6, so 5 characters are taken.
    // With no version after the name the search gives npos, and substr stops at the end of the
    // part. Of alternatives such as "a | b" only the first is kept.
    const size_t from = part.find_first_not_of(' ');
    names.push_back(part.substr(from, part.find_first_of(" (", from) - from));
  }
  return names;
}

TEST(Package, DebHoldsTheProgramItsPageAndCompletionAndNamesItsLibraries) {
  if (!haveDpkg()) GTEST_SKIP() << "dpkg-deb is not installed";
  rig::TempDir out;
  const rig::RunResult cpack =
      run(PELLORIN_CPACK_COMMAND, {"-G", "DEB", "--config", std::string(PELLORIN_BUILD_DIR) + "/CPackConfig.cmake",
                                   "-B", out.path().string()});
  ASSERT_EQ(cpack.status, ExitStatus::exited(0)) << cpack.out << cpack.err;
  fs::path deb, emulatorDeb;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    const std::string name = entry.path().filename().string();
    // The underscore after the name keeps "pellorin_1.0_" from matching the emulator's
    // "pellorin-emu_1.0_" file. The architecture that follows is left open.
    if (name.rfind("pellorin_1.0_", 0) == 0 && entry.path().extension() == ".deb") deb = entry.path();
    if (name.rfind("pellorin-emu_1.0_", 0) == 0 && entry.path().extension() == ".deb") emulatorDeb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << cpack.out;
  ASSERT_FALSE(emulatorDeb.empty()) << cpack.out;

  // The sets are compared whole, so an extra file in the package fails as surely as a missing one.
  EXPECT_EQ(contents(deb), (std::set<std::string>{"usr/bin/pellorin", "usr/share/man/man1/pellorin.1",
                                                  "usr/share/bash-completion/completions/pellorin"}));
  // The emulator has a package of its own.
  EXPECT_EQ(contents(emulatorDeb), (std::set<std::string>{"usr/bin/pellorin-emu"}));
  EXPECT_EQ(field(deb, "Package"), "pellorin");
  EXPECT_EQ(field(deb, "Version"), "1.0");
  const std::vector<std::string> depends = dependencyNames(field(deb, "Depends"));
  const std::set<std::string> names(depends.begin(), depends.end());
#ifdef PELLORIN_HAVE_ALSA
  EXPECT_TRUE(names.count("libasound2")) << field(deb, "Depends");
#endif
#ifdef PELLORIN_HAVE_SNDFILE
  EXPECT_TRUE(names.count("libsndfile1")) << field(deb, "Depends");
#endif
  EXPECT_FALSE(names.count("libumockdev0")) << "the emulator's library is not the program's";

  // Skipping only here lets the checks above run for every user, and a failure they recorded still
  // counts.
  if (geteuid() != 0) GTEST_SKIP() << "installing the package needs root";
  // The scratch root's database: this machine's entries for the packages
  // Depends names, so that an unmet or misnamed one fails the install.
  rig::TempDir root;
  fs::create_directories(root / "var/lib/dpkg/info");
  fs::create_directories(root / "var/lib/dpkg/updates");
  std::vector<std::string> query = {"--status"};
  query.insert(query.end(), depends.begin(), depends.end());
  const rig::RunResult status = run("dpkg-query", query);
  ASSERT_EQ(status.status, ExitStatus::exited(0)) << status.err;
  // dpkg-query --status prints entries in the format of dpkg's own status file, so its output can
  // be written there unchanged.
  ASSERT_TRUE(rig::writeFile(root / "var/lib/dpkg/status", status.out));
  // The doubled backslash leaves \n for dpkg-query to expand. binary:Package adds the architecture
  // where dpkg's own info file names carry it, as in "libc6:amd64".
  std::vector<std::string> packageNames = {"--show", "--showformat=${binary:Package}\\n"};
  packageNames.insert(packageNames.end(), depends.begin(), depends.end());
  std::istringstream listed(run("dpkg-query", packageNames).out);
  // dpkg warns about a package whose file list is missing, which would break the check below for
  // an empty standard error.
  for (std::string name; std::getline(listed, name);) rig::writeFile(root / ("var/lib/dpkg/info/" + name + ".list"), "");

  const rig::RunResult install = run("dpkg", {"--root=" + root.path().string(), "--log=/dev/null", "--install", deb.string()});
  ASSERT_EQ(install.status, ExitStatus::exited(0)) << install.out << install.err;
  EXPECT_EQ(install.err, "");
  // Started by its path, without a chroot, the installed program loads this machine's libraries.
  const rig::RunResult version = run((root / "usr/bin/pellorin").string(), {"--version"}, 10000ms);
  EXPECT_EQ(version.status, ExitStatus::exited(0));
  EXPECT_EQ(version.out.rfind("pellorin 1.0\n", 0), 0u) << version.out;
  const rig::RunResult installed = run("dpkg-query", {"--root=" + root.path().string(), "--status", "pellorin"});
  EXPECT_NE(installed.out.find("Status: install ok installed"), std::string::npos) << installed.out << installed.err;
}

}  // namespace
