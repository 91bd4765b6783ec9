// The Roland exclusive handshake: F0 41 00 model command F7 answers each
// message the instrument sends or takes, the model ID chosen by the user;
// the instrument ends its dump with an EOD.
#include "transfer/protocols/protocol.h"

#include "transfer/sysex_classify.h"
#include "transfer/sysex_format.h"

#include <cstdio>

namespace {

// Device 00; byte 2 names the device.
constexpr size_t ROLAND_DEVICE_BYTE = 2;
constexpr uint8_t rolandAckBytes[] = {SYSEX_START, ROLAND_ID, 0x00, PATTERN_MODEL_ID, ROLAND_ACK, SYSEX_END};
constexpr uint8_t rolandErrBytes[] = {SYSEX_START, ROLAND_ID, 0x00, PATTERN_MODEL_ID, ROLAND_ERR, SYSEX_END};
constexpr uint8_t rolandRjcBytes[] = {SYSEX_START, ROLAND_ID, 0x00, PATTERN_MODEL_ID, ROLAND_RJC, SYSEX_END};
const ReplyPattern rolandAck = replyPattern(rolandAckBytes, "ACK", ROLAND_DEVICE_BYTE, 0x7F);
const ReplyPattern rolandRetry = replyPattern(rolandErrBytes, "ERR", ROLAND_DEVICE_BYTE, 0x7F);
const ReplyPattern rolandAbort = replyPattern(rolandRjcBytes, "RJC", ROLAND_DEVICE_BYTE, 0x7F);

const ModelChoice rolandModels[] = {
    {'1', 0x39, "D-70"},
    {'2', 0x10, "S-10/MKS-100/S-220"},
    {'3', 0x18, "S-50"},
    {'4', 0x1E, "S-330/S-550"},
};

// F0 41 dd mm 45: the EOD carries nothing else.
constexpr size_t ROLAND_EOD_BYTES = 5;

DumpEndNews rolandDumpEnd(const uint8_t* message, size_t length, bool) {
  DumpEndNews news;
  if (length == ROLAND_EOD_BYTES && message[1] == ROLAND_ID && message[ROLAND_COMMAND_BYTE] == ROLAND_EOD)
    news.sign = DUMP_END_CAME;
  return news;
}

// A reply as the monitor's Roland decoder names any message of its
// format: "ACK, model 39, device 00".
std::string describeRolandReply(const uint8_t* kept, size_t keptBytes, uint64_t length) {
  if (length < 2 || keptBytes + 1 < length) return {};
  const ReplyPattern* reply = replyShapeOf(rolandProtocol, kept, static_cast<size_t>(length - 1));
  if (reply == nullptr) return {};
  const SysexClass c = sysexClassify(kept, keptBytes);
  if (c.kind != SYSEX_CLASS_ROLAND || c.commandAt != ROLAND_COMMAND_BYTE || c.modelBytes != 1) return {};
  char text[64];
  snprintf(text, sizeof text, "%s, model %02X, device %02X", reply->name, c.modelId, c.device);
  return text;
}

}  // namespace

const HandshakeProtocol rolandProtocol = {
    .name = "Roland",
    .usageName = "Roland",
    .key = '1',
    .ack = &rolandAck,
    .retry = &rolandRetry,
    .abort = &rolandAbort,
    .wait = nullptr,
    .classify = classifyByShapes,
    .messageNumber = nullptr,
    .takesModelId = true,
    .models = rolandModels,
    .modelCount = sizeof rolandModels / sizeof rolandModels[0],
    .modelIdLabel = "Model ID",
    .modelIdSentence = "If Roland, then mm is the Model ID.",
    .checksPackets = false,
    .carriesSamples = false,
    .dumpRequest = nullptr,
    .dumpEnd = rolandDumpEnd,
    .dumpEndWords = "The instrument says the dump is over (EOD)",
    .describe = describeRolandReply,
    .longOption = "roland",
    .helpOption = "/H1mm",
    .helpMeaning = "Roland handshake, model ID mm in hexadecimal (default 39)",
    .helpExample = "pellorin /Dhw:1,0,0 /H11E",
};
