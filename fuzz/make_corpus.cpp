// Writes the seed corpus of the fuzz targets: a few valid frames of each kind
// for frame_fuzz, event bodies (plain, encrypted, challenge, card action) for
// intake_fuzz, host envelopes (alone and length-prefixed) for envelope_fuzz,
// card-action bodies for card_action_fuzz and message contents for
// content_fuzz. Usage: fuzz_seeds <corpus dir>  (normally fuzz/corpus).
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "fuzz_keys.h"
#include "intake/frame.h"

namespace fs = std::filesystem;

namespace {

std::string base64(const std::string& in) {
  // Every 3 input bytes, rounded up, become 4 characters, and EVP_EncodeBlock also writes a
  // closing NUL, hence the + 1. For 16 bytes that is 4 * 6 + 1 = 25.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  // The returned length leaves out the NUL, so this cuts it off: 25 becomes 24 in the example
  // above.
  out.resize(size_t(n));
  return out;
}

// base64(IV || AES-256-CBC(SHA-256(key), PKCS#7(plain))), as Feishu sends it.
std::string encrypt(const std::string& key, const std::string& plain) {
  // A SHA-256 digest is 32 bytes, exactly the key size AES-256 takes, so a key text of any length
  // works.
  std::array<unsigned char, 32> k{};
  unsigned int klen = 0;
  EVP_Digest(key.data(), key.size(), k.data(), &klen, EVP_sha256(), nullptr);
  // Has to be exactly 16 characters, one AES block, since OpenSSL reads that many bytes from it.
  // Being fixed, it makes the same plain text encrypt to the same seed on every run.
  std::string iv = "fuzz-seed-iv-16b";
  // PKCS#7 padding adds 1 to 16 bytes, so 16 spare bytes cover the worst case: 32 bytes of plain
  // text become 48.
  std::string out(plain.size() + 16, '\0');
  int n = 0, t = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k.data(),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Writes only the whole blocks and sets n to their size; the rest stays in the context until the
  // final call. With 20 bytes of plain text, n is 16.
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    int(plain.size()));
  // Pads and writes the last block right after the first n bytes. In the 20-byte case t is 16 as
  // well, and the resize below trims the 36-byte buffer to 32.
  EVP_EncryptFinal_ex(ctx, o + n, &t);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + t));
  // The IV goes in front of the ciphertext before encoding, because the receiver needs it to
  // decrypt and gets it nowhere else.
  return base64(iv + out);
}

// Creates the directory when needed and replaces an existing file, so the tool can be run again
// over an old corpus. If the file cannot be opened, the write does nothing and the result is
// false; a directory that cannot be created throws instead.
bool write(const fs::path& dir, const std::string& name, const std::string& bytes) {
  fs::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  return bool(f);
}

// Host envelopes: each alone, and two of them as length-prefixed frames.
bool writeEnvelopeSeeds(const fs::path& dir) {
  // Covers the kinds RESPONSE, REQUEST, EVENT, ERROR and CANCEL. The params and results are shaped
  // like the records envelope_fuzz decodes from them, such as the hello response and a message
  // with its target.
  const std::vector<std::pair<std::string, std::string>> envelopes = {
      {"hello_response.json",
       R"({"jsonrpc":"2.0","id":"h1","reply_to":"h1","kind":"RESPONSE","method":"system.hello",)"
       R"("result":{"protocol_version":1,"server_version":"1.0","server_time":"2026-01-01T00:00:00Z",)"
       R"("caps_granted":["perception.emit","routing.resolve"],"heartbeat_interval":30000,)"
       R"("max_frame_bytes":16777216},"flags":{},"meta":{"seq":3}})"},
      {"transmission.json",
       R"({"jsonrpc":"2.0","id":"t1","kind":"REQUEST","method":"transmission.send",)"
       R"("params":{"target":{"platform":"feishu","platform_chat_id":"oc_1"},)"
       R"("message":{"parts":[{"type":"text","text":"hi"},{"type":"image","file_path":"/tmp/a.png"}]}},)"
       R"("flags":{"needs_ack":true},"meta":{"trace_id":"tr","deadline":"2026-01-01T00:00:10Z",)"
       R"("caps":["a"],"idem_key":"k"}})"},
      {"event.json",
       R"({"jsonrpc":"2.0","id":"e1","kind":"EVENT","method":"event.deliver",)"
       R"("params":{"subscription_id":"s1","event":{"type":"brain.llm.stream",)"
       R"("data":{"chain_id":"c1","content":"tok","done":false}}},"flags":{"one_way":true},"meta":{}})"},
      {"error.json",
       R"({"jsonrpc":"2.0","id":"r2","reply_to":"r1","kind":"ERROR",)"
       R"("error":{"code":"NOT_FOUND","message":"no such chain","retryable":false,)"
       R"("details":{"chain_id":"c9"}},"flags":{},"meta":{}})"},
      {"cancel.json", R"({"jsonrpc":"2.0","id":"t1","reply_to":"t1","kind":"CANCEL","flags":{},"meta":{}})"},
      {"hook.json",
       R"({"jsonrpc":"2.0","id":"k1","kind":"REQUEST","method":"hook.execute",)"
       R"("params":{"hook_id":"h","point":"before","payload":{"x":[1,2.5,null]}},"flags":{},"meta":{}})"},
  };
  // The &= form evaluates the write on each pass, so one failed file does not keep the others from
  // being written, yet still turns the result false.
  bool ok = true;
  std::string framed;
  for (const auto& [name, text] : envelopes) {
    ok &= write(dir, name, text);
    // Only these two envelopes enter the stream, in list order. The size test looks at what is
    // already there, before the next one is added.
    if (framed.size() < 2 * 1024 && (name == "event.json" || name == "cancel.json")) {
      // The prefix is four bytes, highest first, the order in which envelope_fuzz's prefixesFit
      // reads it. It counts the text alone, not itself: 300 bytes give 00 00 01 2C.
      const auto n = std::uint32_t(text.size());
      framed += char(n >> 24);
      framed += char(n >> 16);
      framed += char(n >> 8);
      framed += char(n);
      framed += text;
    }
  }
  ok &= write(dir, "frames.bin", framed);
  return ok;
}

// Card-action bodies: the value as an object, as JSON text and as a picked
// option, in the event and the flat form.
bool writeCardActionSeeds(const fs::path& dir) {
  // A fragment without outer braces, spliced in after the action; the closing braces each body
  // adds end the event and then the whole body.
  const std::string context =
      R"("operator":{"open_id":"ou_1"},"context":{"open_chat_id":"oc_1","open_message_id":"om_1"})";
  // The ids tie in with ChainHost in card_action_fuzz: c_3 is one of its children, while c_x is
  // not and gets a default chain. The flat body has no event wrapper and asks for page -3, below
  // any real page.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"page.json", R"({"event":{"action":{"tag":"button","value":{"action":"chains_page","page":1}},)" +
                        context + "}}"},
      {"page_text.json",
       R"({"event":{"action":{"value":"{"action":"chains_page","page":"2"}"},)" + context + "}}"},
      {"option.json", R"({"event":{"action":{"tag":"select_static",)"
                      R"("option":"{"action":"chains_page","page":0}"},)" +
                          context + "}}"},
      {"switch.json",
       R"({"event":{"action":{"value":{"action":"switch_chain","chain_id":"c_3"}},)" + context + "}}"},
      {"switch_unknown.json",
       R"({"event":{"action":{"value":{"action":"switch_chain","chain_id":"c_x"}},)" + context + "}}"},
      {"main.json", R"({"event":{"action":{"value":{"action":"switch_main"}},)" + context + "}}"},
      {"flat.json", R"({"open_chat_id":"oc_2","open_message_id":"om_2","user_id":"u_1",)"
                    R"("action":{"value":{"action":"chains_page","page":-3}}})"},
  };
  bool ok = true;
  for (const auto& [name, body] : bodies)
    ok &= write(dir, name, body);
  return ok;
}

// Message contents, each behind its type's selector byte (the index into
// content_fuzz's list of message types).
bool writeContentSeeds(const fs::path& dir) {
  // The selector must follow the order of kTypes in content_fuzz: 8 picks "interactive" there, and
  // reordering that list would silently pair these contents with other types. The mention list and
  // the two times use 0 because the target runs its mention lookup and time parser on the content
  // whatever the type.
  const std::vector<std::tuple<std::string, char, std::string>> contents = {
      {"text.bin", 0, R"({"text":"@_user_1 hello <b>world</b>"})"},
      {"post.bin", 1,
       R"({"title":"t","content":[[{"tag":"text","text":"a"},{"tag":"a","text":"link","href":"https://x"},)"
       R"({"tag":"at","user_id":"ou_1","user_name":"Bob"},{"tag":"img","image_key":"img_1"}]]})"},
      {"post_locale.bin", 1, R"({"zh_cn":{"title":"标题","content":[[{"tag":"text","text":"内容"}]]}})"},
      {"image.bin", 2, R"({"image_key":"img_v2_1"})"},
      {"file.bin", 3, R"({"file_key":"file_v2_1","file_name":"report.pdf"})"},
      {"audio.bin", 4, R"({"file_key":"file_v2_2","duration":2000})"},
      {"media.bin", 5, R"({"file_key":"file_v2_3","image_key":"img_2","file_name":"a.mp4"})"},
      {"sticker.bin", 7, R"({"file_key":"sticker_1"})"},
      {"card.bin", 8, R"({"title":"card","elements":[[{"tag":"text","text":"x"}]]})"},
      {"mentions.bin", 0,
       R"([{"key":"@_user_1","id":{"open_id":"ou_1","user_id":"u_1"},"name":" Bob "},{"key":"u_1","name":"A"}])"},
      {"time.bin", 0, "1700000000123"},
      {"time_rfc.bin", 0, "2026-01-02T03:04:05.678+08:00"},
  };
  bool ok = true;
  // The count-and-character constructor keeps a selector of 0 as a real first byte; built from a C
  // string, it would be lost and the content would shift by one.
  for (const auto& [name, selector, content] : contents)
    ok &= write(dir, name, std::string(1, selector) + content);
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  // Exit code 2 means wrong usage, as opposed to 1 for a seed that could not be written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  // Each target gets its own subdirectory below this one, named after the target.
  const fs::path root = argv[1];
  const std::string token = fuzzkeys::kToken;

  // The token is the one intake_fuzz checks against. The content field is JSON text inside JSON:
  // the raw string keeps the backslashes, so it decodes to an object whose text is "/chains 2".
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

  // The encrypted body wraps the same message under the key intake_fuzz uses; base64 has no
  // characters that JSON would need escaped. The body "null" is valid JSON without being an
  // object.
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

  // A data frame that carries a whole message: sum 1 and seq 0 mark a single piece. It is also the
  // base for the fragment and the acknowledgement below.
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

  // Copies the event, then replaces all the headers, so trace_id is gone. With sum 2 and seq 1,
  // counted from 0, it is the second of two pieces, and its payload runs from the middle of the
  // message to the end: for 401 bytes, from offset 200, 201 bytes long.
  intake::WsFrame fragment = event;
  fragment.headers = {{"type", "event"}, {"message_id", "m2"}, {"sum", "2"}, {"seq", "1"}};
  fragment.payload = message.substr(message.size() / 2);

  // Starts from a ping to keep its other fields and changes the type. The payload is a client
  // configuration, which frame_fuzz passes to decodeWsClientConfig.
  intake::WsFrame pong = intake::pingFrame(5);
  pong.headers = {{"type", "pong"}};
  pong.payload = R"({"PingInterval":90,"ReconnectInterval":5,"ReconnectCount":-1})";

  // The acknowledgement is built from the event, so it carries the event's five headers and one
  // more, the count frame_fuzz insists on.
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
  ok &= writeEnvelopeSeeds(root / "envelope_fuzz");
  ok &= writeCardActionSeeds(root / "card_action_fuzz");
  ok &= writeContentSeeds(root / "content_fuzz");
  for (const auto& [name, frame] : frames) {
    auto bytes = intake::encodeFrame(frame);
    // The && stops before the write when encoding failed, so *bytes is never read without a value
    // and the failure still reaches the exit code.
    ok &= bytes.has_value() && write(root / "frame_fuzz", name, *bytes);
  }
  // One frame with fields the bot does not know (numbers 15 and 100).
  if (auto bytes = intake::encodeFrame(intake::pingFrame(5)))
    ok &= write(root / "frame_fuzz", "unknown_fields.bin",
                *bytes + std::string("\x78\x05\xa2\x06\x03" "abc", 8));
  return ok ? 0 : 1;
}
