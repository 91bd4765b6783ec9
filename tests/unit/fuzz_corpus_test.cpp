// Every input in fuzz/corpus/ through the same property checks as the fuzz
// targets, in the ordinary build: an input that once broke the receive
// framing, the options, the key decoder or the line helpers keeps being
// tried without clang or libFuzzer.
#include "../fuzz/properties.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using fuzzprops::Bytes;
using Check = std::function<std::string(const Bytes&)>;

fs::path corpusDir(const std::string& target) {
  // tests/unit/ -> the repository.
  return fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "corpus" / target;
}

// Sorted, so that a failure names the same file on every run.
std::vector<fs::path> corpusFiles(const std::string& target) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(corpusDir(target), ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

Bytes readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void replay(const std::string& target, const Check& check) {
  std::vector<fs::path> files = corpusFiles(target);
  ASSERT_FALSE(files.empty()) << "no corpus in " << corpusDir(target);
  for (const fs::path& file : files) EXPECT_EQ(check(readFile(file)), "") << file;
}

TEST(FuzzCorpus, ReceiveDumpMode) {
  fuzzprops::ReceiveRig rig;
  ASSERT_EQ(rig.problem(), "");
  replay("receive_dump", [&](const Bytes& in) { return fuzzprops::checkReceiveDump(rig, in.data(), in.size()); });
}

TEST(FuzzCorpus, ReceiveReplyMode) {
  replay("receive_reply", [](const Bytes& in) { return fuzzprops::checkReceiveReply(in.data(), in.size()); });
}

TEST(FuzzCorpus, Options) {
  replay("options", [](const Bytes& in) { return fuzzprops::checkOptions(in.data(), in.size()); });
}

TEST(FuzzCorpus, KeyDecoder) {
  replay("key_decoder", [](const Bytes& in) { return fuzzprops::checkKeyDecoder(in.data(), in.size()); });
}

TEST(FuzzCorpus, LineInput) {
  replay("line_input", [](const Bytes& in) { return fuzzprops::checkLineInput(in.data(), in.size()); });
}

}  // namespace
