// The download tool: saves a message's file or image into the download directory.

#include <filesystem>

#include "bot/plugin.h"
#include "feishu/api.h"
#include "support/text.h"

namespace bot {

namespace {
// A string argument; any other JSON type counts as absent.
std::string stringArg(const bj::object& args, std::string_view key) {
  const bj::value* v = support::member(args, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

sdk::ToolResult failedTool(std::string error) {
  sdk::ToolResult r;
  r.success = false;
  r.error = std::move(error);
  return r;
}
} // namespace

sdk::ToolResult Plugin::executeFeishuDownload(const Context& ctx, const bj::object& args) {
  auto snap = snapshot();
  if (!snap.client || snap.cfg.appID.empty())
    return failedTool("feishu bot not initialized");
  std::string fileKey = stringArg(args, "file_key");
  if (support::trimSpace(fileKey).empty())
    return failedTool("file_key is required");
  std::string messageID = stringArg(args, "message_id");
  std::string resourceType = stringArg(args, "resource_type");
  if (resourceType.empty())
    resourceType = "file";
  std::string fileName = stringArg(args, "file_name");

  auto token = tenantAccessToken(ctx, *snap.client, snap.cfg);
  if (!token)
    return failedTool(token.error().message);
  auto path = feishu::feishuDownloadResource(ctx, *snap.client, *token, messageID,
                                             snap.cfg.apiBase, fileKey, resourceType,
                                             snap.cfg.downloadDir, fileName);
  if (!path)
    return failedTool(path.error().message);

  std::error_code ec;
  std::string abs = std::filesystem::absolute(*path, ec).string();
  if (ec)
    abs = *path;
  auto size = std::filesystem::file_size(abs, ec);
  std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(size);

  sdk::ToolResult r;
  r.success = true;
  r.output = fmt::format("已下载到 {} ({} bytes)", abs, bytes);
  r.data = bj::object{{"file_path", abs}, {"size", bytes}};
  return r;
}

} // namespace bot
