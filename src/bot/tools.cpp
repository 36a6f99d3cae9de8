// The "feishu_download" tool offered to the host's agent.

#include "bot/plugin.h"
#include "support/text.h"

namespace bot {

// Builds the list anew on each call. The tool's name is the same constant that execute compares
// against, so what is offered and what is dispatched stay in step.
std::vector<sdk::ToolDef> Plugin::getTools() {
  // Every parameter is declared as a string. Without a fourth argument def stays nullopt and the
  // parameter carries no default; resource_type is the one that passes a value, "file".
  auto param = [](const char* name, bool required, const char* description,
                  std::optional<bj::value> def = std::nullopt) {
    sdk::ToolParam p;
    p.name = name;
    p.type = "string";
    p.required = required;
    p.description = description;
    p.defaultValue = std::move(def);
    return p;
  };
  sdk::ToolDef def;
  def.name = kDownloadToolName;
  def.description = "Download a file or image from a Feishu message by file_key or message_id.";
  def.parameters = {
      param("file_key", true,
            "The file_key of the file/image to download (for images, this is the image_key)."),
      param("message_id", false,
            "The message_id containing the resource (required for file/media downloads, not "
            "needed for images)."),
      param("resource_type", false,
            "Resource type: 'image', 'file', or other media type. Defaults to 'file'.",
            bj::value("file")),
      param("file_name", false,
            "Optional file name to save as. If empty, uses file_key with auto-detected "
            "extension."),
  };
  return {def};
}

// An unknown name gives a result with success false and the quoted name in its error. The known
// name passes args on as they came, and the download's own result is returned unchanged.
sdk::ToolOutcome Plugin::execute(const Context& ctx, const std::string& name,
                                 const bj::object& args) {
  sdk::ToolOutcome out;
  if (name != kDownloadToolName) {
    sdk::ToolResult r;
    r.success = false;
    r.error = "unknown tool " + support::quote(name);
    out.result = r;
    return out;
  }
  out.result = executeFeishuDownload(ctx, args);
  return out;
}

} // namespace bot
