#pragma once
// The name a person knows a chain by, for the title of a card about it: its
// alias, else its purpose, else its short id. Each chain is looked up in the
// host once and kept, so that a card drawn for every stream event costs no
// host call; the bot's own alias changes are taken in at once. Safe to use
// from any thread; no lock is held while the host is asked.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "sdk/host.h"
#include "support/context.h"

namespace chat {

class ChainTitles {
public:
  using Clock = support::Clock;
  using Now = std::function<Clock::time_point()>;
  // A look-up that failed is tried again after this long; until then the
  // chain is titled by its short id.
  static constexpr auto kRetryAfter = std::chrono::seconds(30);
  // Chains kept; beyond this the one kept longest is forgotten (and looked
  // up again should it come back).
  static constexpr std::size_t kMaxChains = 4096;

  // now: the clock retries are timed on (tests pass their own).
  explicit ChainTitles(sdk::HostServices& host, Now now = Clock::now);

  // The chain's alias, else its purpose, else its short id; blanks trimmed,
  // a blank alias or purpose counting as none.
  std::string title(const support::Context& ctx, const std::string& chainId);
  // An alias the bot has just set for the chain (blank: removed).
  void noteAlias(const std::string& chainId, const std::string& alias);

  // The first 8 bytes of the id.
  static std::string shortId(const std::string& chainId);

private:
  struct Entry {
    std::string alias;   // trimmed; empty: none
    std::string purpose; // trimmed; empty: none (or not known)
    bool known = false;  // alias and purpose came from the host
    Clock::time_point retryAt{}; // while !known: when to look up again
    std::uint64_t aliasVersion = 0; // counts noteAlias calls
  };
  static std::string titleOf(const Entry& e, const std::string& chainId);
  // The chain's entry, made (and the oldest forgotten) when there is none.
  Entry& entry(const std::string& chainId);

  sdk::HostServices& host_;
  const Now now_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_; // entries_' keys, oldest first
};

} // namespace chat
