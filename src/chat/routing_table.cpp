/*
 * Keeps three views of the chat bindings in step: chain by chat, chats by chain, and the list of
 * bound chats. A query with a stale copy makes one caller page through the host with the mutex
 * released, while others wait on a condition variable. Binds and unbinds reported meanwhile change
 * the current copy and are also queued, then replayed over the new table before it answers. The
 * shared table, flags and queue are touched only under the mutex.
 */
#include "chat/routing_table.h"

#include <algorithm>
#include <unordered_set>

#include "chat/routing.h"

namespace chat {

namespace {

// The vector must already be sorted; a value already present is left alone, so repeated binds add
// no duplicates.
void insertSorted(std::vector<std::string>& v, const std::string& s) {
  auto it = std::lower_bound(v.begin(), v.end(), s);
  if (it == v.end() || *it != s)
    v.insert(it, s);
}

void eraseSorted(std::vector<std::string>& v, const std::string& s) {
  auto it = std::lower_bound(v.begin(), v.end(), s);
  if (it != v.end() && *it == s)
    v.erase(it);
}

} // namespace

// Moving a chat from chain A to B takes it out of A's list, drops A's key if that list is now
// empty, then adds it to B's. allBound already holds the chat, so its insert does nothing.
void RoutingTable::Table::bind(const std::string& chatId, const std::string& chainId) {
  auto [it, fresh] = chainOf.try_emplace(chatId, chainId);
  if (!fresh) {
    if (it->second == chainId)
      return;
    auto old = chatsOf.find(it->second);
    if (old != chatsOf.end()) {
      eraseSorted(old->second, chatId);
      if (old->second.empty())
        chatsOf.erase(old);
    }
    it->second = chainId;
  }
  insertSorted(chatsOf[chainId], chatId);
  insertSorted(allBound, chatId);
}

void RoutingTable::Table::unbind(const std::string& chatId) {
  auto it = chainOf.find(chatId);
  if (it == chainOf.end())
    return;
  // The chain's list is found through it->second, so this must come before the chainOf entry is
  // erased.
  auto chats = chatsOf.find(it->second);
  if (chats != chatsOf.end()) {
    eraseSorted(chats->second, chatId);
    if (chats->second.empty())
      chatsOf.erase(chats);
  }
  chainOf.erase(it);
  eraseSorted(allBound, chatId);
}

RoutingTable::RoutingTable(sdk::HostServices& host, std::chrono::milliseconds ttl, Now now)
    : host_(host), ttl_(ttl), now_(std::move(now)) {}

RoutingTable::Followers RoutingTable::followers(const support::Context& ctx,
                                                const std::string& chainId) {
  std::unique_lock lk(mu_);
  while (!haveTable_ || now_() >= freshUntil_) {
    if (listing_) {
      // Another caller is listing: its table answers this call too. A
      // caller whose context ends first answers from the copy as it is.
      if (!listed_.wait_until(lk, ctx.token(), ctx.deadline().time(), [&] { return !listing_; }))
        break;
      continue;
    }
    listing_ = true;
    notesDuringListing_.clear();
    // Age counts from before the first page is requested: with a ttl of 5 s, a listing that took 2
    // s stays fresh for 3 s more.
    const auto started = now_();
    lk.unlock();
    Listing got;
    try {
      got = list(ctx);
    } catch (...) {
      // The waiters must not wait for a listing that will never end.
      lk.lock();
      listing_ = false;
      listed_.notify_all();
      throw;
    }
    lk.lock();
    listing_ = false;
    // A partial listing is accepted only when there is no earlier one to keep.
    if (got.complete || !haveTable_) {
      table_ = std::move(got.table);
      haveTable_ = true;
      // The bot's binds made while the pages were read may be missing
      // from them.
      for (auto& [chat, chain] : notesDuringListing_) {
        // Notes are replayed in the order they arrived, so the last one for a chat wins.
        if (chain)
          table_.bind(chat, *chain);
        else
          table_.unbind(chat);
      }
    }
    notesDuringListing_.clear();
    if (got.complete)
      freshUntil_ = started + ttl_;
    else if (!ctx.done())
      freshUntil_ = now_() + std::min<Clock::duration>(ttl_, kRetryAfter);
    // A listing cut short by this caller's own context says nothing of the
    // host: the next caller lists at once.
    listed_.notify_all();
    // Leaves without checking freshness again, so a failed listing still gets an answer instead of
    // making this caller loop.
    break;
  }
  return answer(chainId);
}

RoutingTable::Listing RoutingTable::list(const support::Context& ctx) {
  Listing out;
  std::unordered_map<std::string, std::string> chainOf;
  std::string cursor;
  // A host that hands back a cursor it was given before would page forever.
  std::unordered_set<std::string> asked;
  while (true) {
    auto page = host_.listRouting(ctx, cursor, kPageSize);
    if (!page) {
      out.complete = false;
      break;
    }
    for (auto& route : page->routes) {
      if (!route.routingKey.starts_with(kChatKeyPrefix) ||
          route.routingKey.size() == kChatKeyPrefix.size())
        continue;
      // A chat met twice keeps the chain from the later route.
      chainOf.insert_or_assign(route.routingKey.substr(kChatKeyPrefix.size()),
                               std::move(route.chainId));
    }
    if (page->nextCursor.empty() || !asked.insert(page->nextCursor).second)
      break;
    cursor = std::move(page->nextCursor);
  }

  Table& t = out.table;
  t.allBound.reserve(chainOf.size());
  // Reading from the map gives each chat once, so plain appends and one sort per list are enough.
  for (const auto& [chat, chain] : chainOf) {
    t.chatsOf[chain].push_back(chat);
    t.allBound.push_back(chat);
  }
  for (auto& [chain, chats] : t.chatsOf)
    std::sort(chats.begin(), chats.end());
  std::sort(t.allBound.begin(), t.allBound.end());
  t.chainOf = std::move(chainOf);
  return out;
}

// Called with mu_ held; the lists are copied, so the caller can use them after the lock is gone.
RoutingTable::Followers RoutingTable::answer(const std::string& chainId) const {
  Followers out;
  if (auto it = table_.chatsOf.find(chainId); it != table_.chatsOf.end())
    out.chats = it->second;
  out.allBound = table_.allBound;
  return out;
}

void RoutingTable::noteBound(const std::string& chatId, const std::string& chainId) {
  note(chatId, chainId);
}

void RoutingTable::noteUnbound(const std::string& chatId) { note(chatId, std::nullopt); }

void RoutingTable::note(const std::string& chatId, std::optional<std::string> chainId) {
  if (chatId.empty())
    return;
  std::lock_guard lk(mu_);
  if (chainId)
    table_.bind(chatId, *chainId);
  else
    table_.unbind(chatId);
  // Queued as well as applied above, because the listing may replace table_ or, if it fails, leave
  // it in place.
  if (listing_)
    notesDuringListing_.emplace_back(chatId, std::move(chainId));
}

} // namespace chat
