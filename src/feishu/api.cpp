#include "feishu/api.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/json.h"
#include "support/text.h"
#include "support/uuid.h"

namespace feishu {

namespace bj = boost::json;
using support::json::ObjectReader;

namespace {

constexpr const char* kJSONContentType = "application/json; charset=utf-8";

std::string bearer(const std::string& token) { return "Bearer " + token; }

// The common reply of JSON calls: code, msg, and one text member of data.
struct CommonReply {
  std::int64_t code = 0;
  std::string msg;
  std::string dataValue;
};

Result<CommonReply> decodeCommon(std::string_view body, const char* dataKey) {
  auto parsed = support::json::parse(body);
  if (!parsed)
    return tl::unexpected(parsed.error());
  CommonReply r;
  bj::object data;
  auto st = ObjectReader(*parsed, "response")
                .i64("code", r.code)
                .str("msg", r.msg)
                .object("data", data)
                .status();
  if (!st)
    return tl::unexpected(st.error());
  if (dataKey != nullptr) {
    if (auto st2 = ObjectReader(data, "data").str(dataKey, r.dataValue).status(); !st2)
      return tl::unexpected(st2.error());
  }
  return r;
}

std::string flatJSON(std::initializer_list<std::pair<const char*, std::string>> members) {
  support::json::Writer w;
  w.beginObject();
  for (const auto& [k, v] : members)
    w.field(k, v);
  w.endObject();
  return w.text();
}

// Multipart form body, built whole in memory.
class Multipart {
public:
  Multipart() : boundary_(support::randomHex(30)) {}
  void field(std::string_view name, std::string_view value) {
    open();
    body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"\r\n\r\n";
    body_ += value;
  }
  void file(std::string_view name, std::string_view fileName, std::string_view content) {
    open();
    body_ += "Content-Disposition: form-data; name=\"" + escapeQuotes(name) + "\"; filename=\"" +
             escapeQuotes(fileName) + "\"\r\n";
    body_ += "Content-Type: application/octet-stream\r\n\r\n";
    body_ += content;
  }
  std::string finish() {
    body_ += (body_.empty() ? "--" : "\r\n--") + boundary_ + "--\r\n";
    return std::move(body_);
  }
  std::string contentType() const { return "multipart/form-data; boundary=" + boundary_; }

private:
  void open() { body_ += (body_.empty() ? "--" : "\r\n--") + boundary_ + "\r\n"; }
  static std::string escapeQuotes(std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\\' || c == '"')
        out.push_back('\\');
      out.push_back(c);
    }
    return out;
  }
  std::string boundary_;
  std::string body_;
};

Result<std::string> readWholeFile(const std::string& path) {
  std::string cleaned = std::filesystem::path(path).lexically_normal().string();
  if (cleaned.empty())
    cleaned = ".";
  int fd = ::open(cleaned.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return support::failf("open {}: {}", path, std::strerror(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      int e = errno;
      ::close(fd);
      return support::failf("read {}: {}", path, std::strerror(e));
    }
    if (n == 0)
      break;
    content.append(buf, size_t(n));
  }
  ::close(fd);
  return content;
}

Result<std::string> upload(const Context& ctx, HttpClient& client, const std::string& token,
                           const std::string& url, Multipart& form, const char* what,
                           const char* dataKey) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", bearer(token)}, {"Content-Type", form.contentType()}};
  req.body = form.finish();
  req.hasBody = true;
  auto resp = client.Do(ctx, req);
  if (!resp)
    return tl::unexpected(resp.error());
  if (resp->status >= 400)
    return support::failf("{} HTTP {}: {}", what, resp->status, truncateBytes(resp->body, 300));
  auto reply = decodeCommon(resp->body, dataKey);
  if (!reply)
    return tl::unexpected(reply.error());
  if (reply->code != 0)
    return support::failf("{} failed code={} msg={}", what, reply->code, reply->msg);
  return reply->dataValue;
}

} // namespace

std::string truncateBytes(std::string_view s, size_t n) {
  return std::string(s.size() > n ? s.substr(0, n) : s);
}

std::string tailBytes(std::string_view s, size_t n) {
  std::string_view t = support::trimSpace(s);
  if (t.size() <= n)
    return std::string(t);
  return "…" + std::string(t.substr(t.size() - n));
}

namespace {
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
constexpr char kHexUpper[] = "0123456789ABCDEF";
void percent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 0xF]);
}
} // namespace

std::string escapePathSegment(std::string_view s) {
  // A segment made only of dots would step through the path; escape its dots.
  bool onlyDots = !s.empty() && s.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (unsigned char c : s) {
    if (onlyDots || !(unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                      c == '@'))
      percent(out, c);
    else
      out.push_back(char(c));
  }
  return out;
}

std::string escapeQueryValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c))
      out.push_back(char(c));
    else if (c == ' ')
      out.push_back('+');
    else
      percent(out, c);
  }
  return out;
}

std::string baseName(std::string_view path) {
  if (path.empty())
    return ".";
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/")
    return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<TokenReply> fetchTenantAccessToken(const Context& ctx, HttpClient& client,
                                          const std::string& apiBase, const std::string& appID,
                                          const std::string& appSecret) {
  HttpRequest req;
  req.method = "POST";
  req.url = apiBase + "/open-apis/auth/v3/tenant_access_token/internal";
  req.headers = {{"Content-Type", kJSONContentType}};
  req.body = flatJSON({{"app_id", appID}, {"app_secret", appSecret}});
  req.hasBody = true;
  auto resp = client.Do(ctx, req);
  if (!resp)
    return tl::unexpected(resp.error());
  if (resp->status >= 400)
    return support::failf("tenant_access_token HTTP {}: {}", resp->status,
                          truncateBytes(resp->body, 300));
  auto parsed = support::json::parse(resp->body);
  if (!parsed)
    return tl::unexpected(parsed.error());
  std::int64_t code = 0;
  std::string msg;
  TokenReply out;
  auto st = ObjectReader(*parsed, "tokenResponse")
                .i64("code", code)
                .str("msg", msg)
                .str("tenant_access_token", out.token)
                .i64("expire", out.expire)
                .status();
  if (!st)
    return tl::unexpected(st.error());
  if (code != 0 || out.token.empty())
    return support::failf("tenant_access_token failed code={} msg={}", code, msg);
  return out;
}

Result<std::string> feishuSendMessage(const Context& ctx, HttpClient& client,
                                      const std::string& token, const std::string& receiveID,
                                      const std::string& apiBase, const std::string& receiveIDType,
                                      const std::string& msgType, const std::string& content) {
  HttpRequest req;
  req.method = "POST";
  req.url = apiBase + "/open-apis/im/v1/messages?receive_id_type=" + receiveIDType;
  req.headers = {{"Authorization", bearer(token)}, {"Content-Type", kJSONContentType}};
  req.body = flatJSON({{"receive_id", receiveID}, {"msg_type", msgType}, {"content", content}});
  req.hasBody = true;
  auto resp = client.Do(ctx, req);
  if (!resp)
    return tl::unexpected(resp.error());
  if (resp->status >= 400)
    return support::failf("Feishu send returned HTTP {}: {}", resp->status,
                          truncateBytes(resp->body, 300));
  auto reply = decodeCommon(resp->body, "message_id");
  if (!reply)
    return support::wrap("Feishu send decode failed", reply.error());
  if (reply->code != 0)
    return support::failf("Feishu send failed code={} msg={}", reply->code, reply->msg);
  return reply->dataValue;
}

Status feishuUpdateMessage(const Context& ctx, HttpClient& client, const std::string& token,
                           const std::string& messageID, const std::string& apiBase,
                           const std::string& content) {
  HttpRequest req;
  req.method = "PATCH";
  req.url = apiBase + "/open-apis/im/v1/messages/" + escapePathSegment(messageID);
  req.headers = {{"Authorization", bearer(token)}, {"Content-Type", kJSONContentType}};
  req.body = flatJSON({{"content", content}});
  req.hasBody = true;
  auto resp = client.Do(ctx, req);
  if (!resp)
    return tl::unexpected(resp.error());
  if (resp->status >= 400)
    return support::failf("Feishu update HTTP {}: {}", resp->status,
                          truncateBytes(resp->body, 300));
  return support::ok();
}

bool feishuDeleteMessage(const Context& ctx, HttpClient& client, const std::string& token,
                         const std::string& messageID, const std::string& apiBase,
                         const support::log::Logger& log) {
  if (messageID.empty())
    return true;
  HttpRequest req;
  req.method = "DELETE";
  req.url = apiBase + "/open-apis/im/v1/messages/" + escapePathSegment(messageID);
  req.headers = {{"Authorization", bearer(token)}};
  auto resp = client.Do(ctx, req);
  if (!resp) {
    if (resp.error().message.find("not found") != std::string::npos)
      return true;
    log.warn("feishu.delete_failed", {{"message_id", messageID}, {"err", resp.error()}});
    return false;
  }
  if (resp->status < 400)
    return true;
  const std::string& body = resp->body;
  for (const char* gone : {"not found", "already", "230001", "230026"}) {
    if (body.find(gone) != std::string::npos)
      return true;
  }
  log.warn("feishu.delete_failed", {{"message_id", messageID},
                                    {"status", std::int64_t(resp->status)},
                                    {"body", tailBytes(body, 200)}});
  return false;
}

Result<std::string> feishuUploadImage(const Context& ctx, HttpClient& client,
                                      const std::string& token, const std::string& path,
                                      const std::string& apiBase) {
  auto content = readWholeFile(path);
  if (!content)
    return tl::unexpected(content.error());
  Multipart form;
  form.field("image_type", "message");
  form.file("image", baseName(path), *content);
  return upload(ctx, client, token, apiBase + "/open-apis/im/v1/images", form, "upload image",
                "image_key");
}

Result<std::string> feishuUploadFile(const Context& ctx, HttpClient& client,
                                     const std::string& token, const std::string& path,
                                     const std::string& apiBase, const std::string& fileType) {
  auto content = readWholeFile(path);
  if (!content)
    return tl::unexpected(content.error());
  std::string name = baseName(path);
  Multipart form;
  form.field("file_type", fileType);
  form.field("file_name", name);
  form.field("duration", "0");
  form.file("file", name, *content);
  return upload(ctx, client, token, apiBase + "/open-apis/im/v1/files", form, "upload file",
                "file_key");
}

namespace {
// Creates dir and its missing parents with rwxr-xr-x; existing directories
// keep their permissions.
Status makeDirectories(const std::string& dir) {
  if (dir.empty())
    return support::fail("mkdir : no such file or directory");
  std::string prefix;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t slash = dir.find('/', pos);
    if (slash == std::string::npos)
      slash = dir.size();
    prefix = dir.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty() || prefix == "." || prefix == "..")
      continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST)
      return support::failf("mkdir {}: {}", prefix, std::strerror(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return support::failf("mkdir {}: not a directory", dir);
  return support::ok();
}

std::string nameFromContentType(const std::string& fileKey, const std::string& contentType) {
  if (contentType.find("png") != std::string::npos)
    return fileKey + ".png";
  if (contentType.find("jpeg") != std::string::npos || contentType.find("jpg") != std::string::npos)
    return fileKey + ".jpg";
  if (contentType.find("pdf") != std::string::npos)
    return fileKey + ".pdf";
  return fileKey;
}
} // namespace

Result<std::string> feishuDownloadResource(const Context& ctx, HttpClient& client,
                                           const std::string& token, const std::string& messageID,
                                           const std::string& apiBase, const std::string& fileKey,
                                           const std::string& resourceType, const std::string& dir,
                                           const std::string& fileName) {
  if (auto st = makeDirectories(dir); !st)
    return tl::unexpected(st.error());

  HttpRequest req;
  req.method = "GET";
  if (resourceType == "image") {
    req.url = apiBase + "/open-apis/im/v1/images/" + escapePathSegment(fileKey);
  } else {
    req.url = apiBase + "/open-apis/im/v1/messages/" + escapePathSegment(messageID) +
              "/resources/" + escapePathSegment(fileKey) +
              "?type=" + (resourceType == "file" ? std::string("file") : escapeQueryValue(resourceType));
  }
  req.headers = {{"Authorization", bearer(token)}};

  std::string path;
  int fd = -1;
  std::optional<support::Error> fileErr;
  auto openTarget = [&](const HttpResponse& head) -> bool {
    std::string name = baseName(fileName.empty() ? nameFromContentType(fileKey, head.header("content-type"))
                                                 : fileName);
    if (name == "." || name == ".." || name == "/") {
      fileErr = support::Error(fmt::format("invalid file name {}", support::quote(name)));
      return false;
    }
    path = (std::filesystem::path(dir) / name).string();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      fileErr = support::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
      return false;
    }
    return true;
  };
  auto sink = [&](const HttpResponse& head, std::string_view chunk) -> bool {
    if (fd < 0 && !openTarget(head))
      return false;
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR)
          continue;
        fileErr = support::Error(fmt::format("write {}: {}", path, std::strerror(errno)));
        return false;
      }
      chunk.remove_prefix(size_t(n));
    }
    return true;
  };
  auto resp = client.Stream(ctx, req, sink);
  auto closeFile = [&]() -> Status {
    if (fd >= 0 && ::close(fd) != 0) {
      fd = -1;
      return support::failf("close {}: {}", path, std::strerror(errno));
    }
    fd = -1;
    return support::ok();
  };
  if (fileErr) {
    (void)closeFile();
    return tl::unexpected(*fileErr);
  }
  if (!resp) {
    (void)closeFile();
    return tl::unexpected(resp.error());
  }
  if (resp->status >= 400) {
    (void)closeFile();
    return support::failf("download HTTP {}: {}", resp->status, truncateBytes(resp->body, 300));
  }
  if (fd < 0 && !openTarget(*resp)) // an empty body still makes an (empty) file
    return tl::unexpected(*fileErr);
  if (auto st = closeFile(); !st)
    return tl::unexpected(st.error());
  return path;
}

} // namespace feishu
