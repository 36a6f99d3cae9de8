// End-to-end: the plugin executable when the system refuses it new threads.
//
// The plugin runs as an otherwise unused user id, so that the process limit
// (RLIMIT_NPROC, which counts every thread of a user and is not enforced for
// root) applies to it alone. Once it serves, the test lowers that limit below
// the plugin's own thread count: every thread start then fails as it does in
// a container at its pids limit.

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fakes/free_port.h"
#include "fakes/http_call.h"
#include "fakes/plugin_process.h"
#include "support/json.h"

namespace {

using namespace std::chrono_literals;
namespace bj = boost::json;

std::pair<long, std::string> httpCall(const std::string& url, const std::string* body) {
  return fakes::httpCall(url, body, 10000);
}

// Sets the plugin's soft process limit. Changing another user's limits needs
// CAP_SYS_RESOURCE, which a container's root may lack, so a child process
// that has become the plugin's user does it; the hard limit stays as it is.
bool setProcessLimit(pid_t pid, uid_t uid, rlim_t soft) {
  rlimit own{};
  if (::getrlimit(RLIMIT_NPROC, &own) != 0)
    return false;
  pid_t helper = ::fork();
  if (helper == 0) {
    rlimit lim{std::min(soft, own.rlim_max), own.rlim_max};
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
      ::_exit(2);
    ::_exit(::prlimit(pid, RLIMIT_NPROC, &lim, nullptr) == 0 ? 0 : 1);
  }
  int status = 0;
  return helper > 0 && ::waitpid(helper, &status, 0) == helper && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

int countLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines)
    n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Guards against a refused thread start wedging the plugin: the read loop
// used to die on the exception (requests unanswered, the end of input no
// longer ending the process) and the task count stayed raised. Each refused
// request gets its own error answer, and the plugin serves as before once
// threads can be had again.
TEST(ThreadRefusalE2E, RefusedThreadsBecomeErrorAnswers) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run the plugin under a user id of its own";
  // A user id that no other process uses, different for concurrent runs.
  const uid_t uid = 61000 + uid_t(::getpid() % 4000);
  const int port = fakes::freePort();
  auto p = fakes::spawnPlugin({.runAsUser = uid});
  ASSERT_TRUE(p);
  auto& host = p->host();
  auto cfg = fakes::loopbackConfig();
  cfg["stream_enabled"] = false;
  cfg["receive_mode"] = "callback";
  cfg["listen_port"] = port;
  cfg["verification_token"] = "tok";
  auto load = host.request("lifecycle.load", bj::object{{"config", cfg}});
  ASSERT_TRUE(load && load->kind == "RESPONSE");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto until = std::chrono::steady_clock::now() + 10s;
  while (httpCall(base + "/healthz", nullptr).first != 200 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(httpCall(base + "/healthz", nullptr).first, 200);

  ASSERT_TRUE(setProcessLimit(p->pid(), uid, 1));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = host.request("lifecycle.config.get", std::nullopt, 5s);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->kind, "ERROR");
    EXPECT_EQ(r->error->code, "INTERNAL");
    EXPECT_EQ(r->error->message, "start request task: Resource temporarily unavailable");
  }
  auto refused = httpCall(base + "/healthz", nullptr);
  EXPECT_EQ(refused.first, 503) << refused.second;
  EXPECT_NE(refused.second.find("Resource temporarily unavailable"), std::string::npos)
      << refused.second;
  const std::string event = R"({"schema":"2.0","header":{"token":"tok"},"event":{}})";
  EXPECT_EQ(httpCall(base + "/feishu/events", &event).first, 503);

  ASSERT_TRUE(setProcessLimit(p->pid(), uid, RLIM_INFINITY));
  auto again = host.request("lifecycle.config.get", std::nullopt, 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, "RESPONSE");
  EXPECT_EQ(httpCall(base + "/healthz", nullptr).first, 200);

  auto lines = p->stderrLines();
  EXPECT_EQ(countLines(lines, "pluginsdk.request_refused"), 3);
  EXPECT_GE(countLines(lines, "task.spawn_failed"), 5);
  for (const auto& l : lines) {
    if (l.find("task.spawn_failed") != std::string::npos) {
      EXPECT_NE(l.find("ERROR"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(countLines(lines, "task.panic"), 0);

  // Every task that was refused was also taken off the count: shutdown
  // finds nothing to wait for (the entry waits 2 s for tasks that hang).
  auto t0 = std::chrono::steady_clock::now();
  p->closeStdin();
  EXPECT_EQ(p->wait(10s), std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1900ms);
}

} // namespace
