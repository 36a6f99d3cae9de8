#include "intake/recent_ids.h"

#include <algorithm>
#include <functional>

namespace intake {

RecentIds::RecentIds(std::uint32_t firstSeq) : headSeq_(firstSeq & kSeqMask) {}

std::size_t RecentIds::home(std::string_view id) const {
  return std::hash<std::string_view>{}(id) & (slots_.size() - 1);
}

std::size_t RecentIds::findSlot(std::string_view id) const {
  if (slots_.empty())
    return kNpos;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home(id);; i = (i + 1) & mask) {
    const std::uint32_t s = slots_[i];
    if (s == 0)
      return kNpos;
    if (entryAt(s).id == id)
      return i;
  }
}

bool RecentIds::contains(std::string_view id) const {
  return findSlot(id) != kNpos;
}

void RecentIds::place(std::uint32_t seq, std::string_view id) {
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home(id);
  while (slots_[i] != 0)
    i = (i + 1) & mask;
  slots_[i] = kUsed | seq;
}

// Empties slot i and moves later members of its probe run back, so that every
// id stays reachable from its home slot without tombstones.
void RecentIds::eraseSlot(std::size_t i) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t j = (i + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const std::size_t k = home(entryAt(slots_[j]).id);
    // The member at j may move to i unless its home lies cyclically in (i, j].
    const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
    if (!stays) {
      slots_[i] = slots_[j];
      i = j;
    }
  }
  slots_[i] = 0;
}

void RecentIds::rebuild(std::size_t slots) {
  slots_.assign(slots, 0);
  slots_.shrink_to_fit();
  std::uint32_t seq = headSeq_;
  for (const Entry& e : order_) {
    if (!e.id.empty())
      place(seq, e.id);
    seq = (seq + 1) & kSeqMask;
  }
}

void RecentIds::add(std::string_view id, Clock::time_point expires) {
  if (id.empty())
    return;
  const auto seq = std::uint32_t((headSeq_ + order_.size()) & kSeqMask);
  if (std::size_t i = findSlot(id); i != kNpos) {
    Entry& old = entryAt(slots_[i]);
    if (old.expires == expires)
      return;
    // The id moves to a new entry at the back, keeping the expiry order.
    order_.push_back(Entry{expires, std::move(old.id)});
    old.id = std::string();
    slots_[i] = kUsed | seq;
    return;
  }
  // At most half the slots in use keeps probe runs short.
  if ((live_ + 1) * 2 > slots_.size())
    rebuild(std::max(kMinSlots, slots_.size() * 2));
  order_.push_back(Entry{expires, std::string(id)});
  place(seq, id);
  ++live_;
}

void RecentIds::pruneBefore(Clock::time_point t) {
  bool removed = false;
  while (!order_.empty() && order_.front().expires < t) {
    const Entry& e = order_.front();
    if (!e.id.empty()) {
      const std::size_t mask = slots_.size() - 1;
      std::size_t i = home(e.id);
      while (slots_[i] != (kUsed | headSeq_))
        i = (i + 1) & mask;
      eraseSlot(i);
      --live_;
      removed = true;
    }
    order_.pop_front();
    headSeq_ = (headSeq_ + 1) & kSeqMask;
  }
  // After a burst, give the table back once it is mostly empty.
  if (removed && slots_.size() > kMinSlots && live_ * 8 < slots_.size()) {
    std::size_t n = kMinSlots;
    while (n < live_ * 4)
      n *= 2;
    rebuild(n);
    if (order_.empty())
      order_.shrink_to_fit();
  }
}

} // namespace intake
