// H: switch handshaking off, or on with a protocol and Roland model ID.
#include "app/commands.h"
#include "platform/console.h"
#include "platform/key_decoder.h"
#include "transfer/transfer_state.h"

#include <cctype>

namespace {

struct ModelChoice {
  int key;
  uint8_t modelId;
};

constexpr ModelChoice MODEL_MENU[] = {
    {'1', 0x39},  // D-70
    {'2', 0x10},  // S-10, MKS-100, S-220
    {'3', 0x18},  // S-50
    {'4', 0x1E},  // S-330, S-550
};

// Reads keys until a hexadecimal digit comes; -1 at end of input.
int readHexDigit() {
  for (;;) {
    int key = toUpperKey(readTypedKeyPress());
    if (key >= 0 && key <= 255 && isxdigit(key)) return key;
    if (key == KEY_ESC && inputEnded()) return -1;
  }
}

// Asks for a model ID; false when input ended before it was complete.
bool chooseModelId(uint8_t* modelIdOut) {
  print("Choose Model ID:\n    1=D-70    2=S-10/MKS-100/S-220\n");
  print("    3=S-50    4=S-330/S-550\n");
  print("    Press any other key to directly enter Model ID.\n");
  int key = readTypedKeyPress();
  if (key == KEY_ESC && inputEnded()) return false;
  for (const ModelChoice& choice : MODEL_MENU) {
    if (choice.key == key) {
      *modelIdOut = choice.modelId;
      return true;
    }
  }
  print("Enter Model ID (2 digit hex): ");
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
  if (ts.handshakeOn) {
    ts.handshakeOn = false;
    print("\nHandshaking is OFF.\n");
    return;
  }
  print("\nChoose handshake type:\n");
  for (size_t i = 0; i < kHandshakeProtocolCount; ++i)
    print("    %c=%s\n", kHandshakeProtocols[i]->key, kHandshakeProtocols[i]->name);
  const HandshakeProtocol* protocol = protocolForKey(readTypedKeyPress());
  if (protocol == nullptr) return;
  ts.protocol = protocol;
  if (protocol->takesModelId) {
    uint8_t id;
    // At the end of input nothing was confirmed: handshaking stays off.
    if (!chooseModelId(&id)) return;
    setModelId(ts, id);
  }
  ts.handshakeOn = true;
  print("\nHandshaking is ON.\n");
}
