#pragma once
// Ids seen within a sliding time window, for dropping redelivered events.
// Kept compact because the window holds every id of the last half minute:
// about 50 bytes an id (ids of up to 15 bytes stored inline), against nearly
// twice that for a node-based hash map with a separate expiry queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace intake {

class RecentIds {
public:
  using Clock = std::chrono::steady_clock;

  // firstSeq sets the internal position counter, so tests can start it just
  // below its wrap-around.
  explicit RecentIds(std::uint32_t firstSeq = 0);

  bool contains(std::string_view id) const;
  // Records id (non-empty) until `expires`. Expiries must be given in
  // non-decreasing order; an id already present takes the new expiry.
  void add(std::string_view id, Clock::time_point expires);
  // Forgets every id whose expiry lies before t.
  void pruneBefore(Clock::time_point t);

  std::size_t size() const { return live_; }
  std::size_t slotCount() const { return slots_.size(); }

private:
  // Entries in the order they were added, hence in expiry order. An entry
  // whose id is empty was superseded by a later one for the same id.
  struct Entry {
    Clock::time_point expires;
    std::string id;
  };
  // A slot holds 0 (empty) or kUsed | the entry's position. Positions count
  // up modulo 2^31 and are turned into deque indexes relative to the front.
  static constexpr std::uint32_t kSeqMask = 0x7fffffff;
  static constexpr std::uint32_t kUsed = 0x80000000;
  static constexpr std::size_t kMinSlots = 64;
  static constexpr std::size_t kNpos = std::size_t(-1);

  const Entry& entryAt(std::uint32_t slot) const {
    return order_[(slot - headSeq_) & kSeqMask];
  }
  Entry& entryAt(std::uint32_t slot) { return order_[(slot - headSeq_) & kSeqMask]; }
  std::size_t home(std::string_view id) const;
  std::size_t findSlot(std::string_view id) const;
  void place(std::uint32_t seq, std::string_view id);
  void eraseSlot(std::size_t i);
  void rebuild(std::size_t slots);

  std::deque<Entry> order_;
  std::uint32_t headSeq_; // position of order_.front()
  std::vector<std::uint32_t> slots_; // open addressing, linear probing
  std::size_t live_ = 0;             // ids present (entries not superseded)
};

} // namespace intake
