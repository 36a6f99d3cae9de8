// The download tool: saves a message's file or image into the download directory.

#include <filesystem>

#include "bot/plugin.h"
#include "support/json.h"
#include "support/text.h"

namespace bot {

namespace {
sdk::ToolResult failedTool(std::string error) {
  sdk::ToolResult r;
  r.success = false;
  r.error = std::move(error);
  return r;
}
} // namespace

sdk::ToolResult Plugin::executeFeishuDownload(const Context& ctx, const bj::object& args) {
  // The client and the settings come from one snapshot, so the checks and the download below work
  // on the same pair.
  auto snap = snapshot();
  if (!snap.client || snap.cfg.appId.empty())
    return failedTool("feishu bot not initialized");
  std::string fileKey = support::json::stringMember(args, "file_key");
  // Trimming serves only this test; the key is passed on exactly as given.
  if (support::trimSpace(fileKey).empty())
    return failedTool("file_key is required");
  std::string messageId = support::json::stringMember(args, "message_id");
  std::string resourceType = support::json::stringMember(args, "resource_type");
  if (resourceType.empty())
    resourceType = "file";
  std::string fileName = support::json::stringMember(args, "file_name");

  auto path = snap.client->downloadResource(ctx, messageId, fileKey, resourceType,
                                            snap.cfg.downloadDir, fileName);
  if (!path)
    return failedTool(path.error().message);

  // The file is already saved by now, so trouble in describing it must not fail the tool. The
  // error_code overloads report instead of throwing, and the path falls back to the one
  // downloadResource returned.
  std::error_code ec;
  std::string abs = std::filesystem::absolute(*path, ec).string();
  if (ec)
    abs = *path;
  auto size = std::filesystem::file_size(abs, ec);
  // On failure file_size returns the largest unsigned value, hence the test of ec first. A
  // reported 0 can therefore mean an empty file or an unreadable size.
  std::int64_t bytes = ec ? 0 : static_cast<std::int64_t>(size);

  sdk::ToolResult r;
  r.success = true;
  r.output = fmt::format("已下载到 {} ({} bytes)", abs, bytes);
  r.data = bj::object{{"file_path", abs}, {"size", bytes}};
  return r;
}

} // namespace bot
