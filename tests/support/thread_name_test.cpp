#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/context.h"
#include "support/tasks.h"
#include "support/thread_name.h"

namespace {

using namespace std::chrono_literals;

std::string currentThreadName() {
  char buf[64] = {};
  EXPECT_EQ(pthread_getname_np(pthread_self(), buf, sizeof buf), 0);
  return buf;
}

// Names of every thread of this process, as top -H and ps -L show them.
std::vector<std::string> processThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (std::getline(in, name))
      names.push_back(name);
  }
  return names;
}

// The system keeps 15 bytes of a name and refuses a longer one outright
// (the thread then keeps the process's name): a name must be cut, and a cut
// inside a UTF-8 character would leave a broken one.
TEST(ThreadName, CutToFifteenBytesOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"short", "read-loop", "read-loop"},
      {"exactly 15 bytes", "broadcast-flush", "broadcast-flush"},
      {"16 bytes", "callback-request", "callback-reques"},
      {"long", "rq transmission.send", "rq transmission"},
      // Characters of 3 bytes after "evq ": the fourth takes bytes 13 to 15.
      {"3-byte character across the cut", "evq 事件队列", "evq 事件队"},
      {"five 3-byte characters fit", "事件队列事", "事件队列事"},
      {"4-byte character across the cut", "rq chain.list😀", "rq chain.list"},
      {"2-byte character just before the cut", "rq chain.listé!", "rq chain.listé"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support::threadNameFor(c.in), c.out);
    EXPECT_LE(support::threadNameFor(c.in).size(), support::kThreadNameMax);
  }
}

TEST(ThreadName, NameThisThreadSetsTheCutName) {
  std::string seen;
  std::thread t([&] {
    support::nameThisThread("evq 事件队列");
    seen = currentThreadName();
  });
  t.join();
  EXPECT_EQ(seen, "evq 事件队");
}

// Every task thread carries its task's name, so a busy or stuck thread in
// top -H or a debugger says which task it is.
TEST(ThreadName, TaskGroupThreadsCarryTheirTaskNames) {
  support::TaskGroup tasks;
  std::string shortName, longName;
  ASSERT_TRUE(tasks.spawn("event-intake", [&] { shortName = currentThreadName(); }));
  ASSERT_TRUE(tasks.spawn("rq transmission.send", [&] { longName = currentThreadName(); }));
  tasks.joinAll();
  EXPECT_EQ(shortName, "event-intake");
  EXPECT_EQ(longName, "rq transmission");
}

// The one thread that fires every context's deadline.
TEST(ThreadName, ContextTimerThreadIsNamed) {
  auto ctx = support::Context::background().withTimeout(1h);
  bool found = false;
  for (auto until = std::chrono::steady_clock::now() + 5s;
       !found && std::chrono::steady_clock::now() < until;) {
    for (const auto& n : processThreadNames())
      found = found || n == "ctx-timer";
    if (!found)
      std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(found) << ::testing::PrintToString(processThreadNames());
}

} // namespace
