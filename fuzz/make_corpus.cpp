// Writes the seed corpus of the fuzz targets: a few valid frames of each kind
// for frame_fuzz, and event bodies (plain, encrypted, challenge, card action)
// for intake_fuzz. Usage: fuzz_seeds <corpus dir>  (normally fuzz/corpus).
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "fuzz_keys.h"
#include "intake/frame.h"

namespace fs = std::filesystem;

namespace {

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

// base64(IV || AES-256-CBC(SHA-256(key), PKCS#7(plain))), as Feishu sends it.
std::string encrypt(const std::string& key, const std::string& plain) {
  std::array<unsigned char, 32> k{};
  unsigned int klen = 0;
  EVP_Digest(key.data(), key.size(), k.data(), &klen, EVP_sha256(), nullptr);
  std::string iv = "fuzz-seed-iv-16b";
  std::string out(plain.size() + 16, '\0');
  int n = 0, t = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.data(),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    int(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + n, &t);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + t));
  return base64(iv + out);
}

bool write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(f);
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];
  const std::string token = fuzzkeys::kToken;

  const std::string message =
      R"({"schema":"2.0","header":{"event_id":"ev_1","token":")" + token +
      R"(","create_time":"1700000000000","event_type":"im.message.receive_v1"},)"
      R"("event":{"sender":{"sender_id":{"open_id":"ou_1"}},"message":{"message_id":"om_1",)"
      R"("chat_id":"oc_1","chat_type":"group","message_type":"text",)"
      R"("content":"{\"text\":\"/chains 2\"}"}}})";
  const std::string card =
      R"({"schema":"2.0","header":{"token":")" + token +
      R"(","event_type":"card.action.trigger"},"event":{"operator":{"open_id":"ou_1"},)"
      R"("action":{"value":{"action":"switch","chain_id":"c1"}},"context":{"open_chat_id":"oc_1"}}})";

  std::vector<std::pair<std::string, std::string>> bodies = {
      {"message.json", message},
      {"card_action.json", card},
      {"encrypted.json", R"({"encrypt":")" + encrypt(fuzzkeys::kEncryptKey, message) + "\"}"},
      {"challenge.json",
       R"({"type":"url_verification","challenge":"ch-1","token":")" + token + "\"}"},
      {"v1_envelope.json",
       R"({"token":")" + token + R"(","type":"event_callback","event":{"type":"message",)"
       R"("text":"hi","open_chat_id":"oc_1"},"ts":"1700000000.1"})"},
      {"null.json", "null"},
  };

  intake::WsFrame event;
  event.seqId = 11;
  event.logId = 22;
  event.service = 5;
  event.method = intake::kFrameData;
  event.headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "1"}, {"seq", "0"},
                   {"trace_id", "t1"}};
  event.payloadEncoding = "";
  event.payloadType = "";
  event.payload = message;
  event.logIdNew = "log-new";

  intake::WsFrame fragment = event;
  fragment.headers = {{"type", "event"}, {"message_id", "m2"}, {"sum", "2"}, {"seq", "1"}};
  fragment.payload = message.substr(message.size() / 2);

  intake::WsFrame pong = intake::pingFrame(5);
  pong.headers = {{"type", "pong"}};
  pong.payload = R"({"PingInterval":90,"ReconnectInterval":5,"ReconnectCount":-1})";

  std::vector<std::pair<std::string, intake::WsFrame>> frames = {
      {"ping.bin", intake::pingFrame(5)},
      {"pong.bin", pong},
      {"event.bin", event},
      {"fragment.bin", fragment},
      {"ack.bin", intake::ackFrame(event, 200, 3, card)},
  };

  bool ok = true;
  for (const auto& [name, body] : bodies)
    ok &= write(root / "intake_fuzz", name, body);
  for (const auto& [name, frame] : frames) {
    auto bytes = intake::encodeFrame(frame);
    ok &= bytes.has_value() && write(root / "frame_fuzz", name, *bytes);
  }
  // One frame with fields the bot does not know (numbers 15 and 100).
  if (auto bytes = intake::encodeFrame(intake::pingFrame(5)))
    ok &= write(root / "frame_fuzz", "unknown_fields.bin",
                *bytes + std::string("\x78\x05\xa2\x06\x03" "abc", 8));
  return ok ? 0 : 1;
}
