// H: switch handshaking off, or on with a protocol (and its model ID, for
// one that takes it).
#include "app/commands.h"
#include "platform/console.h"
#include "platform/key_decoder.h"
#include "transfer/transfer_state.h"

#include <cctype>

namespace {

// Model choices shown on one line of the menu.
constexpr size_t MODELS_PER_LINE = 2;

// Reads keys until a hexadecimal digit comes; -1 at end of input.
int readHexDigit() {
  for (;;) {
    int key = toUpperKey(readTypedKeyPress());
    if (key >= 0 && key <= 255 && isxdigit(key)) return key;
    if (key == KEY_ESC && inputEnded()) return -1;
  }
}

// Asks for a model ID, offering the protocol's models; false when input
// ended before it was complete.
bool chooseModelId(const HandshakeProtocol& protocol, uint8_t* modelIdOut) {
  print("Choose %s:\n", protocol.modelIdLabel);
  for (size_t i = 0; i < protocol.modelCount; ++i) {
    const ModelChoice& choice = protocol.models[i];
    const bool lineEnds = (i + 1) % MODELS_PER_LINE == 0 || i + 1 == protocol.modelCount;
    print("    %c=%s%s", choice.key, choice.models, lineEnds ? "\n" : "");
  }
  print("    Press any other key to directly enter %s.\n", protocol.modelIdLabel);
  int key = readTypedKeyPress();
  if (key == KEY_ESC && inputEnded()) return false;
  for (size_t i = 0; i < protocol.modelCount; ++i) {
    if (protocol.models[i].key == key) {
      *modelIdOut = protocol.models[i].modelId;
      return true;
    }
  }
  print("Enter %s (2 digit hex): ", protocol.modelIdLabel);
  flush();
  int high = readHexDigit();
  if (high < 0) return false;
  putChar(high);
  flush();
  int low = readHexDigit();
  if (low < 0) return false;
  print("%c\n", low);
  *modelIdOut = hexPairToByte(static_cast<char>(high), static_cast<char>(low)) & 0x7F;
  return true;
}

}  // namespace

void chooseHandshake(TransferState& ts) {
  HandshakeChoice choice = handshakeChoice(ts);
  if (choice.on) {
    choice.on = false;
    setHandshake(ts, choice);
    print("\nHandshaking is OFF.\n");
    return;
  }
  print("\nChoose handshake type:\n");
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i)
    print("    %c=%s\n", kHandshakeProtocols[i]->key, kHandshakeProtocols[i]->name);
  const HandshakeProtocol* protocol = protocolForKey(readTypedKeyPress());
  if (protocol == nullptr) return;
  choice.protocol = protocol;
  // At the end of input nothing was confirmed: handshaking stays off, with
  // the protocol chosen.
  if (protocol->takesModelId && !chooseModelId(*protocol, &choice.modelId)) {
    setHandshake(ts, choice);
    return;
  }
  choice.on = true;
  setHandshake(ts, choice);
  print("\nHandshaking is ON.\n");
}
