#include "transfer/dump_end.h"

#include "transfer/sysex_format.h"

namespace {

// F0 41 dd mm 45: the EOD carries nothing else.
constexpr size_t ROLAND_EOD_BYTES = 5;
// The header up to its length field.
constexpr size_t SDS_HEADER_LENGTH_END = SDS_HEADER_WORDS_AT + 3;

}  // namespace

void dumpEndReset(DumpEndWatch* watch, const TransferEventSink* events, bool endsByItself) {
  watch->packetsExpected = -1;
  watch->packetsKept = 0;
  watch->reached = false;
  watch->events = events;
  watch->endsByItself = endsByItself;
}

namespace {

// Once per receive: reported before `reached` is set, so a command that
// ends the receive on seeing it finds the words already said.
void reachEnd(DumpEndWatch* watch, int64_t packets) {
  if (watch->reached) return;
  const TransferEventSink* events = watch->events;
  if (events != nullptr) {
    TransferEvent event{EVENT_DUMP_END_CAME};
    event.packets = packets;
    event.endsByItself = watch->endsByItself;
    reportTransferEvent(*events, event);
  }
  watch->reached = true;
}

}  // namespace

void dumpEndNote(DumpEndWatch* watch, const uint8_t* message, size_t length, bool dataPacket) {
  if (length == ROLAND_EOD_BYTES && message[1] == ROLAND_ID && message[ROLAND_COMMAND_BYTE] == ROLAND_EOD) {
    reachEnd(watch, -1);
    return;
  }
  if (length >= SDS_HEADER_LENGTH_END && sdsIsHeader(message, length)) {
    const uint32_t words = sysexGet21(message + SDS_HEADER_WORDS_AT);
    watch->packetsExpected = sdsPacketsFor(words, message[SDS_HEADER_BITS_BYTE]);
    watch->packetsKept = 0;
  } else if (dataPacket && watch->packetsExpected >= 0) {
    ++watch->packetsKept;
  } else {
    return;
  }
  if (watch->packetsKept >= watch->packetsExpected) reachEnd(watch, watch->packetsExpected);
}

bool dumpEndReached(const DumpEndWatch* watch) { return watch->reached; }
