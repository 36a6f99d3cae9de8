/*
 * Encrypts event bodies with OpenSSL and POSTs bodies with libcurl to a loopback address. The two
 * halves do not call each other: encryptedBody wraps the output of encryptEvent in JSON, and
 * postCallbackEvent sends whatever body it is given. A POST checks the URL before it touches
 * libcurl and uses a new handle per call, so calls share only the one-time library setup and its
 * result.
 */
#include "feishusim/callback_client.h"

#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/ip/address.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "support/json.h"

namespace feishusim {

namespace {

// The AES block size in bytes, which is also the length of the CBC initialization vector and the
// most that padding can add.
constexpr int kBlock = 16;

std::string base64(const unsigned char* data, std::size_t n) {
  // Four characters for each started group of three bytes: 32 bytes give 44. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data,
                                static_cast<int>(n));
  out.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
  return out;
}

support::Status loopbackOnly(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u)
    return support::failf("refusing {}: not a URL", url);
  if (u->scheme() != "http")
    return support::failf("refusing {}: only http:// is supported", url);
  // Host names, localhost included, are refused because only a literal address can be judged
  // without resolving it.
  const auto type = u->host_type();
  if (type != boost::urls::host_type::ipv4 && type != boost::urls::host_type::ipv6)
    return support::failf("refusing {}: the host must be a loopback IP address", url);
  bool loopback = type == boost::urls::host_type::ipv4 ? u->host_ipv4_address().is_loopback()
                                                       : u->host_ipv6_address().is_loopback();
  if (!loopback)
    return support::failf("refusing {}: not a loopback address", url);
  return support::ok();
}

size_t collect(char* p, size_t size, size_t n, void* out) {
  // libcurl may deliver the answer in several pieces, so each is appended. Returning a count other
  // than size * n would make it abort the transfer.
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

} // namespace

std::string encryptEvent(std::string_view encryptKey, std::string_view plainJson) {
  // The digest is 32 bytes, exactly an AES-256 key, whatever the length of encryptKey.
  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(encryptKey.data()), encryptKey.size(), key);
  // Room for the IV, the text and up to one block of padding. 20 bytes of text encrypt to 32, so
  // 48 of the 52 bytes are used.
  std::string out(kBlock + plainJson.size() + kBlock, '\0');
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  // The IV goes straight into the first block of the output, where the cipher reads it and the
  // receiver finds it. Being random, it makes equal events encrypt differently.
  if (RAND_bytes(buf, kBlock) != 1)
    return {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
  int n = 0, tail = 0;
  // EVP pads with PKCS#7 by default.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, buf) != 1 ||
      EVP_EncryptUpdate(ctx.get(), buf + kBlock, &n,
                        reinterpret_cast<const unsigned char*>(plainJson.data()),
                        static_cast<int>(plainJson.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), buf + kBlock + n, &tail) != 1)
    return {};
  return base64(buf, static_cast<std::size_t>(kBlock + n + tail));
}

std::string encryptedBody(std::string_view encryptKey, std::string_view plainJson) {
  auto text =
      support::json::encode(boost::json::object{{"encrypt", encryptEvent(encryptKey, plainJson)}});
  return text ? *text : std::string();
}

support::Result<std::pair<long, std::string>> postCallbackEvent(
    const std::string& url, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  if (auto st = loopbackOnly(url); !st)
    return tl::unexpected(st.error());
  static std::once_flag once;
  // Static so that later calls also see a setup failure, since call_once runs the setup only once.
  static CURLcode initialized = CURLE_OK;
  std::call_once(once, [] { initialized = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (initialized != CURLE_OK)
    return support::failf("curl init: {}", curl_easy_strerror(initialized));

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
  if (!h)
    return support::fail("curl_easy_init failed");
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const auto& [name, value] : headers)
    list = curl_slist_append(list, (name + ": " + value).c_str());
  // libcurl keeps a pointer to the list, not a copy, so the list must live until the transfer has
  // ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(list,
                                                                         &curl_slist_free_all);
  std::string answer;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // An empty string also switches off a proxy set in the environment, which could otherwise carry
  // the request off the machine.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Only the given URL was checked, so a redirect must not lead on to another host.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // The body is not copied either and must outlive the transfer. The explicit size lets it contain
  // NUL bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  // Only transport failures end here; an HTTP error status such as 500 is a normal result for the
  // caller to inspect.
  if (CURLcode rc = curl_easy_perform(c); rc != CURLE_OK)
    return support::failf("POST {}: {}", url, curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return std::pair<long, std::string>{status, std::move(answer)};
}

} // namespace feishusim
