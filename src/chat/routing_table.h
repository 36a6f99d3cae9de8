#pragma once
// The host's routing table as the live broadcast reads it: which chats
// follow a chain. The broadcast asks for every stream event, so the table is
// kept in memory and listed anew from the host only once it is older than
// the time to live; the bot's own binds and unbinds change the copy at once.
// Safe to use from any thread; no lock is held while the host is asked.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sdk/host.h"
#include "support/context.h"

namespace chat {

class RoutingTable {
public:
  using Clock = support::Clock;
  using Now = std::function<Clock::time_point()>;
  // Routes asked for in each page of a listing.
  static constexpr std::int64_t kPageSize = 100;
  // A listing that failed is tried again after this long (or the time to
  // live, when that is shorter), not on every call.
  static constexpr auto kRetryAfter = std::chrono::seconds(1);

  // now: the clock the table's age is measured on (tests pass their own).
  explicit RoutingTable(sdk::HostServices& host,
                        std::chrono::milliseconds ttl = std::chrono::seconds(5),
                        Now now = Clock::now);

  struct Followers {
    std::vector<std::string> chats;    // chats bound to the chain, sorted
    std::vector<std::string> allBound; // sorted: every chat bound to any chain
  };

  // The chats that follow chainId in a listing at most ttl old; when the
  // copy is older, the table is listed anew (every page, following the
  // cursor until it is empty or comes back) before answering. One listing
  // at a time: a caller that finds the copy stale while another caller
  // lists waits for that listing, or until ctx ends, and then answers from
  // what is there. A listing that fails keeps the earlier listing's table
  // when there was one, else takes the pages it got.
  Followers followers(const support::Context& ctx, const std::string& chainId);

  // A bind or unbind the bot has just made, applied to the copy at once
  // (and over a listing that is under way, which may predate it).
  void noteBound(const std::string& chatId, const std::string& chainId);
  void noteUnbound(const std::string& chatId);

private:
  // chat → chain, the index chain → chats (each sorted), and every bound
  // chat (sorted).
  struct Table {
    std::unordered_map<std::string, std::string> chainOf;
    std::unordered_map<std::string, std::vector<std::string>> chatsOf;
    std::vector<std::string> allBound;

    void bind(const std::string& chatId, const std::string& chainId);
    void unbind(const std::string& chatId);
  };
  // A chat's new chain, nothing for an unbind.
  using Note = std::pair<std::string, std::optional<std::string>>;

  // Pages through the host's table; complete is false when a page failed.
  struct Listing {
    Table table;
    bool complete = true;
  };
  Listing list(const support::Context& ctx);
  void note(const std::string& chatId, std::optional<std::string> chainId);
  Followers answer(const std::string& chainId) const;

  sdk::HostServices& host_;
  const std::chrono::milliseconds ttl_;
  const Now now_;

  mutable std::mutex mu_;
  std::condition_variable_any listed_;
  Table table_;
  bool haveTable_ = false;  // table_ came from a listing
  bool complete_ = false;   // ... from one that read every page
  Clock::time_point freshUntil_{};
  bool listing_ = false;    // a caller is listing; others wait for it
  std::vector<Note> notesDuringListing_;
};

} // namespace chat
