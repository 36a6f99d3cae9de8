#pragma once
// The Feishu Open Platform calls: tenant access token, message send, update
// and delete, image and file upload, resource download. Each error text is
// fixed per call; transport errors come back unchanged.

#include <cstdint>
#include <string>

#include "feishu/http.h"
#include "support/log.h"

namespace feishu {

struct TokenReply {
  std::string token;
  std::int64_t expire = 0; // seconds; 0 or below when Feishu gave none
};

// POST /open-apis/auth/v3/tenant_access_token/internal.
Result<TokenReply> fetchTenantAccessToken(const Context& ctx, HttpClient& client,
                                          const std::string& apiBase, const std::string& appID,
                                          const std::string& appSecret);

Result<std::string> feishuSendMessage(const Context& ctx, HttpClient& client,
                                      const std::string& token, const std::string& receiveID,
                                      const std::string& apiBase, const std::string& receiveIDType,
                                      const std::string& msgType, const std::string& content);

Status feishuUpdateMessage(const Context& ctx, HttpClient& client, const std::string& token,
                           const std::string& messageID, const std::string& apiBase,
                           const std::string& content);

// True when the message is gone (deleted now or already); failures are logged.
bool feishuDeleteMessage(const Context& ctx, HttpClient& client, const std::string& token,
                         const std::string& messageID, const std::string& apiBase,
                         const support::log::Logger& log);

Result<std::string> feishuUploadImage(const Context& ctx, HttpClient& client,
                                      const std::string& token, const std::string& path,
                                      const std::string& apiBase);

Result<std::string> feishuUploadFile(const Context& ctx, HttpClient& client,
                                     const std::string& token, const std::string& path,
                                     const std::string& apiBase, const std::string& fileType);

// Saves a message resource into dir and returns the written file's path.
Result<std::string> feishuDownloadResource(const Context& ctx, HttpClient& client,
                                           const std::string& token, const std::string& messageID,
                                           const std::string& apiBase, const std::string& fileKey,
                                           const std::string& resourceType, const std::string& dir,
                                           const std::string& fileName);

// First n bytes of s (a cut by bytes, no mark).
std::string truncateBytes(std::string_view s, size_t n);
// Last n bytes of the trimmed s behind a leading "…" when longer than n.
std::string tailBytes(std::string_view s, size_t n);
// Percent-escapes a value as one URL path segment / as one query value.
std::string escapePathSegment(std::string_view s);
std::string escapeQueryValue(std::string_view s);
// Final element of a path ("a/b/c.png" -> "c.png").
std::string baseName(std::string_view path);

} // namespace feishu
