// Who follows a chain: the host's routing table listed page by page, kept
// for its time to live and shared by concurrent callers, the bot's own binds
// applied at once, a cursor that comes back ending the listing, and a
// failing host leaving the earlier table in place.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chat/routing_table.h"
#include "fakes/host_stub.h"

namespace {

using chat::RoutingTable;
using support::Context;
using namespace std::chrono_literals;
using Chats = std::vector<std::string>;

// A clock the test moves by hand.
struct TestClock {
  std::atomic<RoutingTable::Clock::duration> t{std::chrono::hours(1)};
  void advance(RoutingTable::Clock::duration d) { t = t.load() + d; }
  RoutingTable::Now fn() {
    return [this] { return RoutingTable::Clock::time_point(t.load()); };
  }
};

// The host's routing table, handed out in pages of the size asked for; the
// cursor is the index of the page's first route.
class PagedHost : public fakes::HostStub {
public:
  std::mutex mu;
  std::vector<sdk::RoutingEntry> routes;
  std::atomic<int> pages{0}, listings{0};
  std::atomic<int> failFromPage{-1}; // pages from this one on fail (-1: none)
  std::vector<std::int64_t> limits;
  // Told of each page (its number in the listing) before it is answered.
  std::function<void(int)> onPage;

  void bind(const std::string& chat, const std::string& chain) {
    std::lock_guard lk(mu);
    routes.push_back({"feishu:chat:" + chat, chain});
  }

  Result<RoutePage> listRouting(const Context&, const std::string& cursor,
                                std::int64_t limit) override {
    const std::size_t start = cursor.empty() ? 0 : std::stoul(cursor);
    const int page = limit > 0 ? int(start / std::size_t(limit)) : 0;
    ++pages;
    if (cursor.empty())
      ++listings;
    if (onPage)
      onPage(page);
    std::lock_guard lk(mu);
    limits.push_back(limit);
    if (failFromPage >= 0 && page >= failFromPage)
      return support::fail("host busy");
    RoutePage out;
    for (std::size_t i = start; i < routes.size() && i < start + std::size_t(limit); ++i)
      out.routes.push_back(routes[i]);
    if (start + std::size_t(limit) < routes.size())
      out.nextCursor = std::to_string(start + std::size_t(limit));
    return out;
  }
};

Chats names(const char* prefix, int from, int to) {
  Chats out;
  for (int i = from; i < to; ++i)
    out.push_back(fmt::format("{}{:03}", prefix, i));
  return out;
}

TEST(RoutingTableTest, ListsEveryPageAndReusesTheListingWithinItsTtl) {
  PagedHost host;
  for (const auto& chat : names("oc_", 0, 250))
    host.bind(chat, chat < "oc_100" ? "chain-a" : "chain-b");
  host.routes.push_back({"slack:chat:oc_x", "chain-a"}); // not a Feishu chat
  host.routes.push_back({"feishu:chat:", "chain-a"});    // no chat id
  TestClock clock;
  RoutingTable table(host, 5s, clock.fn());
  auto ctx = Context::background();

  auto a = table.followers(ctx, "chain-a");
  EXPECT_EQ(host.pages, 3);
  EXPECT_TRUE(std::all_of(host.limits.begin(), host.limits.end(),
                          [](std::int64_t l) { return l == RoutingTable::kPageSize; }));
  EXPECT_EQ(a.chats, names("oc_", 0, 100));
  EXPECT_EQ(a.allBound, names("oc_", 0, 250));
  EXPECT_EQ(table.followers(ctx, "chain-b").chats, names("oc_", 100, 250));
  EXPECT_TRUE(table.followers(ctx, "chain-unbound").chats.empty());
  EXPECT_EQ(host.listings, 1) << "a fresh listing answers every chain";

  host.bind("oc_new", "chain-a"); // bound by someone other than the bot
  clock.advance(5s - 1ms);
  EXPECT_EQ(table.followers(ctx, "chain-a").chats.size(), 100u);
  EXPECT_EQ(host.listings, 1);
  clock.advance(1ms);
  a = table.followers(ctx, "chain-a");
  EXPECT_EQ(host.listings, 2) << "a listing as old as the ttl is listed anew";
  EXPECT_EQ(a.chats.size(), 101u);
  EXPECT_EQ(a.chats.back(), "oc_new");
}

TEST(RoutingTableTest, OwnBindsAndUnbindsApplyWithoutAListing) {
  PagedHost host;
  host.bind("oc_1", "chain-a");
  host.bind("oc_2", "chain-b");
  RoutingTable table(host, 1h);
  auto ctx = Context::background();
  EXPECT_EQ(table.followers(ctx, "chain-a").chats, (Chats{"oc_1"}));

  table.noteBound("oc_3", "chain-a");
  table.noteBound("oc_2", "chain-a"); // moves from chain-b
  auto a = table.followers(ctx, "chain-a");
  EXPECT_EQ(a.chats, (Chats{"oc_1", "oc_2", "oc_3"}));
  EXPECT_EQ(a.allBound, (Chats{"oc_1", "oc_2", "oc_3"}));
  EXPECT_TRUE(table.followers(ctx, "chain-b").chats.empty());

  table.noteUnbound("oc_1");
  a = table.followers(ctx, "chain-a");
  EXPECT_EQ(a.chats, (Chats{"oc_2", "oc_3"}));
  EXPECT_EQ(a.allBound, (Chats{"oc_2", "oc_3"}));
  EXPECT_EQ(host.listings, 1);
}

// The host lists the chat before the bot's unbind reaches it: the listing
// must not bring the old binding back. (The bind from inside the host call
// also shows that no lock is held across it.)
TEST(RoutingTableTest, OwnBindsDuringAListingOutliveIt) {
  PagedHost host;
  host.bind("oc_1", "chain-a");
  RoutingTable table(host, 1h);
  host.onPage = [&](int) {
    table.noteUnbound("oc_1");
    table.noteBound("oc_9", "chain-a");
  };
  auto a = table.followers(Context::background(), "chain-a");
  EXPECT_EQ(a.chats, (Chats{"oc_9"}));
  EXPECT_EQ(a.allBound, (Chats{"oc_9"}));
}

// Pages given by cursor, as a host with a broken cursor might hand them out.
class ScriptedHost : public fakes::HostStub {
public:
  std::map<std::string, RoutePage> pages;
  int calls = 0;
  Result<RoutePage> listRouting(const Context&, const std::string& cursor,
                                std::int64_t) override {
    if (++calls > 50)
      return support::fail("listing does not end");
    return pages.at(cursor);
  }
};

sdk::HostServices::RoutePage page(const std::string& chat, const std::string& next) {
  return {{{"feishu:chat:" + chat, "chain-a"}}, next};
}

TEST(RoutingTableTest, ListingEndsWhenTheCursorIsEmptyOrComesBack) {
  struct Case {
    const char* name;
    std::map<std::string, sdk::HostServices::RoutePage> pages;
    int calls;
    Chats chats;
  };
  const Case cases[] = {
      {"empty cursor", {{"", page("oc_1", "c1")}, {"c1", page("oc_2", "")}}, 2, {"oc_1", "oc_2"}},
      {"the cursor given",
       {{"", page("oc_1", "c1")}, {"c1", page("oc_2", "c1")}},
       2,
       {"oc_1", "oc_2"}},
      {"an earlier cursor",
       {{"", page("oc_1", "c1")}, {"c1", page("oc_2", "c2")}, {"c2", page("oc_3", "c1")}},
       3,
       {"oc_1", "oc_2", "oc_3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost host;
    host.pages = c.pages;
    RoutingTable table(host);
    EXPECT_EQ(table.followers(Context::background(), "chain-a").chats, c.chats);
    EXPECT_EQ(host.calls, c.calls);
  }
}

TEST(RoutingTableTest, FailedListingKeepsTheEarlierTableAndIsRetriedSoon) {
  PagedHost host;
  for (const auto& chat : names("oc_", 0, 150))
    host.bind(chat, "chain-a");
  TestClock clock;
  RoutingTable table(host, 5s, clock.fn());
  auto ctx = Context::background();
  ASSERT_EQ(table.followers(ctx, "chain-a").chats.size(), 150u);

  host.failFromPage = 1; // the second page fails
  clock.advance(5s);
  EXPECT_EQ(table.followers(ctx, "chain-a").chats.size(), 150u)
      << "the first page alone must not replace the earlier table";
  const int pages = host.pages;
  EXPECT_EQ(table.followers(ctx, "chain-a").chats.size(), 150u);
  clock.advance(RoutingTable::kRetryAfter - 1ms);
  EXPECT_EQ(table.followers(ctx, "chain-a").chats.size(), 150u);
  EXPECT_EQ(host.pages, pages) << "a failing host must not be asked on every call";

  host.failFromPage = -1;
  host.bind("oc_new", "chain-a");
  clock.advance(1ms);
  EXPECT_EQ(table.followers(ctx, "chain-a").chats.size(), 151u);
}

TEST(RoutingTableTest, FirstListingThatFailsUsesThePagesItGot) {
  PagedHost host;
  for (const auto& chat : names("oc_", 0, 150))
    host.bind(chat, "chain-a");
  host.failFromPage = 1;
  TestClock clock;
  RoutingTable table(host, 5s, clock.fn());
  auto ctx = Context::background();
  EXPECT_EQ(table.followers(ctx, "chain-a").chats, names("oc_", 0, 100));
  EXPECT_EQ(table.followers(ctx, "chain-a").chats.size(), 100u);
  EXPECT_EQ(host.listings, 1);

  host.failFromPage = -1;
  clock.advance(RoutingTable::kRetryAfter);
  EXPECT_EQ(table.followers(ctx, "chain-a").chats.size(), 150u);
  EXPECT_EQ(host.listings, 2);
}

// Holds the first page of the first listing until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  void hold() {
    std::unique_lock lk(mu);
    if (entered)
      return;
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
  }
  void waitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

// Callers that find the table stale while another lists wait for that
// listing instead of each paging through the host's table.
TEST(RoutingTableConcurrencyTest, ConcurrentCallersShareOneListing) {
  PagedHost host;
  for (const auto& chat : names("oc_", 0, 150))
    host.bind(chat, "chain-a");
  Gate gate;
  host.onPage = [&](int page) {
    if (page == 0)
      gate.hold();
  };
  RoutingTable table(host, 1h);
  constexpr int kCallers = 8;
  std::atomic<int> started{0};
  std::vector<std::size_t> seen(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      ++started;
      seen[i] = table.followers(Context::background(), "chain-a").chats.size();
    });
  gate.waitEntered();
  while (started < kCallers)
    std::this_thread::yield();
  // Gives the callers time to find the listing under way; one that comes
  // later finds it fresh, so the count below holds either way.
  std::this_thread::sleep_for(20ms);
  gate.release();
  for (auto& t : callers)
    t.join();
  EXPECT_EQ(host.listings, 1);
  EXPECT_EQ(host.pages, 2);
  for (int i = 0; i < kCallers; ++i)
    EXPECT_EQ(seen[i], 150u) << "caller " << i;
}

// A caller waiting for another's listing gives up when its own context
// ends, answering from what the table holds (here nothing yet).
TEST(RoutingTableConcurrencyTest, WaitForAnotherListingEndsWithTheContext) {
  PagedHost host;
  host.bind("oc_1", "chain-a");
  Gate gate;
  host.onPage = [&](int) { gate.hold(); };
  RoutingTable table(host, 1h);
  std::thread lister([&] { table.followers(Context::background(), "chain-a"); });
  gate.waitEntered();
  auto waited = table.followers(Context::background().withTimeout(20ms), "chain-a");
  EXPECT_TRUE(waited.chats.empty());
  EXPECT_EQ(host.listings, 1) << "the waiter must not list on its own";
  gate.release();
  lister.join();
  EXPECT_EQ(table.followers(Context::background(), "chain-a").chats, (Chats{"oc_1"}));
}

} // namespace
