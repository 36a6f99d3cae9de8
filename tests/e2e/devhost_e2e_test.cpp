// The development host as the README's run command uses it: offline, it
// starts the simulator, loads the plugin, delivers a demonstration message and
// shuts down cleanly at the end of its script.

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "host.h"

namespace {

// Runs a shell command; its exit status and everything it printed.
std::pair<int, std::string> run(const std::string& cmd) {
  FILE* out = ::popen((cmd + " 2>&1").c_str(), "r");
  if (out == nullptr)
    return {-1, ""};
  std::string text;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), out))
    text.append(buf.data(), n);
  return {::pclose(out), text};
}

TEST(DevhostE2E, OfflineRunDeliversDemonstrationMessage) {
  auto dir = std::filesystem::temp_directory_path() / ("devhost-e2e-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto script = dir / "script";
  std::ofstream(script) << "help\nconfig\nsend oc_e2e second message\n"
                             "update {\"stream_enabled\":false,\"download_dir\":null}\nunload\nquit\n";
  std::string cmd = "cd " + dir.string() +
                    " && env -u FEISHU_APP_ID -u FEISHU_APP_SECRET " FEISHU_DEVHOST_EXE " --script " +
                    script.string() + " 2>&1";
  FILE* out = ::popen(cmd.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  std::array<char, 4096> buf{};
  while (size_t n = std::fread(buf.data(), 1, buf.size(), out))
    text.append(buf.data(), n);
  int status = ::pclose(out);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("using the local simulator at http://127.0.0.1:"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(demonstration message result: {"platform_message_id":"om_1","success":true})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"(RESPONSE transmission.send)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"platform_message_id":"om_2","success":true})"), std::string::npos) << text;
  EXPECT_NE(text.find("plugin exited with status 0"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  update <json>"), std::string::npos) << "help lists the commands: " << text;
  // update changes the keys it names and keeps the rest, the API base too.
  auto now = text.find("devhost: configuration now ");
  ASSERT_NE(now, std::string::npos) << text;
  const std::string merged = text.substr(now, text.find('\n', now) - now);
  EXPECT_NE(merged.find(R"("stream_enabled":false)"), std::string::npos) << merged;
  EXPECT_NE(merged.find(R"("api_base":"http://127.0.0.1:)"), std::string::npos) << merged;
  EXPECT_NE(merged.find(R"("app_secret":"***")"), std::string::npos) << merged;
  EXPECT_EQ(merged.find("download_dir"), std::string::npos) << merged;
  EXPECT_EQ(text.find("devhost-secret"), std::string::npos) << "secret shown: " << text;
}

// Guards the deployment guide's example: the file loads as it stands. Its
// API base is Feishu's own, so the host and plugin run without a network.
TEST(DevhostE2E, ExampleConfigurationLoads) {
  if (!devhost::canIsolateNetwork())
    GTEST_SKIP() << "network namespaces are not available here";
  auto dir = std::filesystem::temp_directory_path() / ("devhost-cfg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "script") << "config\nquit\n";
  auto [status, text] = run("cd " + dir.string() + " && unshare -n " FEISHU_DEVHOST_EXE
                            " --config " FEISHU_EXAMPLE_CONFIG " --script " + (dir / "script").string());
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_NE(text.find("INFO feishu.loaded"), std::string::npos) << text;
  EXPECT_NE(text.find("api_base=https://open.feishu.cn"), std::string::npos) << text;
  EXPECT_EQ(text.find("config_error"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("app_id":"cli_a1b2c3d4e5f6a7b8")"), std::string::npos) << text;
  EXPECT_EQ(text.find("replace-with-the-app-secret"), std::string::npos) << "secret shown: " << text;
}

} // namespace
