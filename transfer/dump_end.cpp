/*
 * Decides when a handshaked dump is complete and reports that once. dumpEndReset must prepare the
 * watch for each receive; dumpEndNote then classifies each message through the protocol. An
 * explicit end sign or a full packet count both lead to reachEnd, which latches the result that
 * dumpEndReached returns.
 */
#include "transfer/dump_end.h"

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
void reachEnd(DumpEndWatch* watch, int64_t packets, const char* words) {
  if (watch->reached) return;
  const TransferEventSink* events = watch->events;
  if (events != nullptr) {
    TransferEvent event{EVENT_DUMP_END_CAME};
    event.packets = packets;
    event.endWords = words;
    event.endsByItself = watch->endsByItself;
    reportTransferEvent(*events, event);
  }
  watch->reached = true;
}

}  // namespace

void dumpEndNote(DumpEndWatch* watch, const HandshakeProtocol& protocol, const uint8_t* message, size_t length,
                 bool dataPacket) {
  if (protocol.dumpEnd == nullptr) return;
  const DumpEndNews news = protocol.dumpEnd(message, length, dataPacket);
  if (news.sign == DUMP_END_CAME) {
    // -1 stands for an end that came without a count.
    reachEnd(watch, -1, protocol.dumpEndWords);
    return;
  }
  // A further header starts the count over. Packets before the first header are not counted.
  if (news.sign == DUMP_END_LENGTH) {
    watch->packetsExpected = news.packets;
    watch->packetsKept = 0;
  } else if (news.sign == DUMP_END_PACKET && watch->packetsExpected >= 0) {
    ++watch->packetsKept;
  } else {
    return;
  }
  // A length of 3 ends at the third packet; a length of 0 ends at the header itself.
  if (watch->packetsKept >= watch->packetsExpected) reachEnd(watch, watch->packetsExpected, protocol.dumpEndWords);
}

bool dumpEndReached(const DumpEndWatch* watch) { return watch->reached; }
