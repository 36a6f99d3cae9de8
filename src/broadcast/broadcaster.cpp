#include "broadcast/broadcaster.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "broadcast/activity_text.h"
#include "broadcast/redact.h"
#include "chat/card.h"
#include "chat/routing.h"
#include "support/text.h"

namespace broadcast {

namespace {

using support::Context;

using chat::kChatKeyPrefix;

// A member that must be a string; any other value counts as empty.
std::string textMember(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string())
    return {};
  return std::string(it->value().get_string());
}

bool isBlank(std::string_view s) { return support::trimSpace(s).empty(); }

// The card for a thinking block and the lines below it: the block (when not
// empty) and the lines, oldest first, separated by blank lines. Feishu
// refuses a card over its size limit, and every later edit of it, so the
// oldest lines are left out until the card fits, then the block is cut.
std::string buildCardWithin(const std::string& think, const std::vector<std::string>& lines) {
  size_t from = 0;
  std::string block = think;
  while (true) {
    std::string text = block;
    for (size_t i = from; i < lines.size(); ++i) {
      if (!text.empty())
        text += "\n\n";
      text += lines[i];
    }
    std::string json = chat::buildBroadcastCardJson(text);
    // Measured as the send and edit requests carry it, against the budget
    // the command cards keep to as well.
    if (chat::escapedSize(json) <= std::size_t(chat::kCardContentBudget))
      return json;
    if (from < lines.size())
      ++from;
    else if (block.size() > 64)
      block = cutBytes(block, block.size() / 2) + "…";
    else
      return json;
  }
}

} // namespace

Broadcaster::Broadcaster(sdk::HostServices& host, std::function<BroadcastSettings()> settings,
                         const chat::ChatActivity& activity, support::log::Logger log,
                         chat::StreamSwitches* switches)
    : host_(host), settings_(std::move(settings)), activity_(activity), log_(std::move(log)),
      switches_(switches) {}

Broadcaster::~Broadcaster() {
  {
    std::lock_guard lk(stateMu_);
    running_ = false;
    ++generation_;
    pending_.clear();
  }
  stateCv_.notify_all();
  tasks_.joinAll();
}

void Broadcaster::open() {
  {
    std::lock_guard lk(mu_);
    open_ = true;
  }
  std::lock_guard lk(stateMu_);
  running_ = true;
}

std::vector<std::string> Broadcaster::close() {
  {
    std::lock_guard lk(stateMu_);
    running_ = false;
    ++generation_;
    pending_.clear();
  }
  stateCv_.notify_all();
  std::lock_guard lk(mu_);
  open_ = false;
  std::vector<std::string> ids;
  for (std::string* id : {&llmStreamSub_, &chainNodeSub_}) {
    if (!id->empty())
      ids.push_back(std::move(*id));
    id->clear();
  }
  return ids;
}

void Broadcaster::subscribe(const Context& ctx, bool streamEnabled) {
  std::optional<std::uint64_t> startFlusher;
  {
    std::lock_guard lk(stateMu_);
    // One flush thread per perception run, however often perception starts.
    if (running_ && flusherGeneration_ != generation_)
      startFlusher = flusherGeneration_ = generation_;
  }
  // Started outside the lock; when the system refuses the thread, the next
  // start of perception tries again.
  if (startFlusher &&
      !tasks_.spawn("broadcast-flush", [this, ctx, gen = *startFlusher] { runFlusher(ctx, gen); })) {
    std::lock_guard lk(stateMu_);
    if (flusherGeneration_ == *startFlusher)
      flusherGeneration_ = ~std::uint64_t(0);
  }
  if (streamEnabled)
    subscribeOne(
        ctx, "brain.llm.stream", "feishu.stream.subscribe_failed",
        [this](const Context& c, const sdk::RuntimeEvent& e) { onLlmStreamChunk(c, e); },
        &Broadcaster::llmStreamSub_);
  subscribeOne(
      ctx, "chain.node.appended", "feishu.chain_event.subscribe_failed",
      [this](const Context& c, const sdk::RuntimeEvent& e) { onChainNodeEvent(c, e); },
      &Broadcaster::chainNodeSub_);
}

void Broadcaster::subscribeOne(const Context& ctx, const char* pattern, const char* failEvent,
                               sdk::EventHandler handler, std::string Broadcaster::*slot) {
  auto id = host_.subscribeEvent(ctx, pattern, std::move(handler));
  if (!id) {
    log_.warn(failEvent, {{"err", id.error()}});
    return;
  }
  // Perception may have stopped while the host answered.
  bool keep;
  {
    std::lock_guard lk(mu_);
    keep = open_;
    if (keep)
      this->*slot = *id;
  }
  if (!keep)
    (void)host_.unsubscribeEvent(Context::background(), *id);
}

void Broadcaster::unsubscribe(const std::vector<std::string>& ids) {
  for (const auto& id : ids)
    (void)host_.unsubscribeEvent(Context::background(), id);
}

std::string Broadcaster::chainLabelById(const std::string& chainId) {
  return chainId.substr(0, std::min<size_t>(8, chainId.size()));
}

// ---- Targets ----

std::vector<std::string> Broadcaster::pickStreamTarget(const Context& ctx,
                                                       const std::string& chainId) {
  auto now = Clock::now();
  std::vector<std::string> boundChats; // every chat bound to any chain
  std::string cursor;
  while (true) {
    auto page = host_.listRouting(ctx, cursor, kRoutingPageSize);
    if (!page)
      break;
    std::vector<std::string> found;
    for (const auto& route : page->routes) {
      if (!route.routingKey.starts_with(kChatKeyPrefix))
        continue;
      std::string chat = route.routingKey.substr(kChatKeyPrefix.size());
      if (chat.empty())
        continue;
      if (route.chainId == chainId)
        found.push_back(chat);
      boundChats.push_back(std::move(chat));
    }
    if (!found.empty())
      return found;
    // A host that hands back the cursor it was given would page forever.
    if (page->nextCursor.empty() || page->nextCursor == cursor)
      break;
    cursor = std::move(page->nextCursor);
  }

  std::string mainId = cachedMainChainId(ctx);
  if (mainId.empty() || mainId != chainId)
    return {};
  std::sort(boundChats.begin(), boundChats.end());
  std::vector<std::string> out;
  for (auto& chat : activity_.activeSince(now - kActiveWindow))
    if (!std::binary_search(boundChats.begin(), boundChats.end(), chat))
      out.push_back(std::move(chat));
  return out;
}

std::string Broadcaster::cachedMainChainId(const Context& ctx) {
  {
    std::lock_guard lk(mainMu_);
    if (!mainChainId_.empty() && Clock::now() < mainChainExpiry_)
      return mainChainId_;
  }
  auto chain = host_.getMainChain(ctx);
  if (!chain || chain->id.empty())
    return {};
  std::lock_guard lk(mainMu_);
  mainChainId_ = chain->id;
  mainChainExpiry_ = Clock::now() + kMainChainTtl;
  return mainChainId_;
}

// ---- Stream events ----

void Broadcaster::onLlmStreamChunk(const Context& ctx, const sdk::RuntimeEvent& event) {
  const bj::object& data = event.data;
  if (data.empty())
    return;
  std::string chainId = support::toString(support::member(data, "chain_id"));
  if (chainId.empty())
    return;
  const bj::value* doneValue = support::member(data, "done");
  bool done = doneValue != nullptr && doneValue->is_bool() && doneValue->get_bool();
  std::string reasoning = textMember(data, "reasoning");
  std::string content = textMember(data, "content");

  // A "done" event ends the chain's stream whatever happens to its text, so
  // that the chain's next stream never starts with this one's text.
  auto endSession = [&] {
    if (!done)
      return;
    std::lock_guard lk(stateMu_);
    sessions_.erase(chainId);
  };

  BroadcastSettings settings = settings_();
  if (!settings.streamEnabled || !settings.client) {
    endSession();
    return;
  }
  auto targets = pickStreamTarget(ctx, chainId);
  if (targets.empty()) {
    endSession();
    return;
  }

  // A piece that looks like it carries a credential is never shown; the
  // redactor still reads it, so that a secret it begins stays hidden where
  // the next piece goes on. The secrets of the text as accumulated are
  // hidden, and only what is settled is shown.
  const bool withheld = isSensitive(reasoning) || isSensitive(content);
  std::string text;
  bool changed = false;
  {
    std::lock_guard lk(stateMu_);
    Session& s = sessions_[chainId];
    for (const std::string* piece : {&reasoning, &content})
      withheld ? s.redactor.appendHidden(*piece) : s.redactor.append(*piece);
    if (done)
      s.redactor.finish();
    const std::string& settled = s.redactor.text();
    changed = settled.size() != s.rendered;
    s.rendered = settled.size();
    if (!isBlank(settled))
      text = settled;
  }
  // An event that settles nothing new changes no card, except that the end
  // of a stream always renders at once.
  if (!text.empty() && (changed || done)) {
    // A longer text shows its first kThinkingLimit bytes and "…".
    if (text.size() > kThinkingLimit)
      text = cutBytes(text, kThinkingLimit) + "…";
    std::string block = fmt::format("💭 {}\n\n{}", chainLabelById(chainId), text);
    for (const auto& chat : targets)
      if (getStreamEnabled(ctx, chat, settings))
        updateThinkingCard(ctx, settings.client, chat, block, done);
  }
  endSession();
}

bool Broadcaster::getStreamEnabled(const Context& ctx, const std::string& chatId,
                                   const BroadcastSettings& settings) {
  return settings.streamEnabled && (switches_ == nullptr || switches_->enabled(ctx, chatId, true));
}

void Broadcaster::updateThinkingCard(const Context& ctx,
                                     const std::shared_ptr<feishu::Client>& client,
                                     const std::string& chatId, const std::string& block,
                                     bool force) {
  {
    std::lock_guard lk(stateMu_);
    cards_[chatId].thinkText = block;
  }
  renderBroadcast(ctx, client, chatId, force);
}

// ---- Chain node events ----

void Broadcaster::onChainNodeEvent(const Context& ctx, const sdk::RuntimeEvent& event) {
  const bj::object& data = event.data;
  if (data.empty())
    return;
  std::string chainId = support::toString(support::member(data, "chain_id"));
  std::string nodeType = support::toString(support::member(data, "node_type"));
  const bj::object* content = support::mapAny(support::member(data, "content"));
  if (chainId.empty() || content == nullptr)
    return;
  if (nodeType == "system") {
    bj::value redacted = redactJson(bj::value(*content));
    std::string line = redactText(formatSystemText(&redacted.as_object()));
    if (!line.empty())
      broadcastSystemEvent(ctx, chainId, line);
    return;
  }
  if (nodeType == "tool_call" || nodeType == "tool_result")
    broadcastToolEvent(ctx, chainId, nodeType, *content);
}

void Broadcaster::broadcastToolEvent(const Context& ctx, const std::string& chainId,
                                     const std::string& nodeType, const bj::object& content) {
  BroadcastSettings settings = settings_();
  if (!settings.streamEnabled || !settings.client)
    return;
  // The bot's own replies reach the chat anyway; they are not mirrored.
  std::string name = textMember(content, "name");
  if (name.empty())
    name = textMember(content, "tool_name");
  if (name == "send_message")
    return;
  // Arguments, results and errors are redacted before they are cut to
  // their shown length, and the line once more as a whole, so that neither
  // a cut secret nor one spread over the rendered parts is shown.
  bj::value redacted = redactJson(bj::value(content));
  std::string line = redactText(formatToolEventText(nodeType, &redacted.as_object()));
  if (line.empty())
    return;
  for (const auto& chat : pickStreamTarget(ctx, chainId))
    if (getStreamEnabled(ctx, chat, settings))
      appendBroadcastLine(ctx, settings.client, chat, line);
}

void Broadcaster::broadcastSystemEvent(const Context& ctx, const std::string& chainId,
                                       const std::string& line) {
  BroadcastSettings settings = settings_();
  if (!settings.streamEnabled || !settings.client)
    return;
  for (const auto& chat : pickStreamTarget(ctx, chainId))
    if (getStreamEnabled(ctx, chat, settings))
      appendBroadcastLine(ctx, settings.client, chat, line);
}

void Broadcaster::appendBroadcastLine(const Context& ctx,
                                      const std::shared_ptr<feishu::Client>& client,
                                      const std::string& chatId, const std::string& line) {
  {
    std::lock_guard lk(stateMu_);
    auto& lines = cards_[chatId].lines;
    lines.push_back(line);
    while (lines.size() > kMaxLines)
      lines.pop_front();
  }
  renderBroadcast(ctx, client, chatId, true);
}

// ---- Rendering ----

void Broadcaster::renderBroadcast(const Context& ctx,
                                  const std::shared_ptr<feishu::Client>& client,
                                  const std::string& chatId, bool force) {
  if (!client)
    return;
  if (!client->tenantAccessToken(ctx))
    return;
  std::string think, messageId;
  std::vector<std::string> lines;
  std::uint64_t version = 0;
  {
    std::lock_guard lk(stateMu_);
    auto it = cards_.find(chatId);
    if (it == cards_.end())
      return;
    CardState& card = it->second;
    // While the chat's card is being sent, a render waits for its id: the
    // sending render shows the newer content with an edit once the send is
    // answered, so the chat gets one card, not one per render in the
    // meantime.
    if (card.messageId.empty() && card.sending) {
      card.changedWhileSending = true;
      return;
    }
    auto now = Clock::now();
    if (!force && card.lastEdit && now - *card.lastEdit < kEditInterval) {
      armFlushLocked(chatId, client);
      return;
    }
    card.lastEdit = now;
    if (card.messageId.empty())
      card.sending = true;
    version = ++card.version;
    messageId = card.messageId;
    think = card.thinkText;
    lines.assign(card.lines.begin(), card.lines.end());
  }
  std::string cardJson = buildCardWithin(think, lines);

  if (!messageId.empty()) {
    // The pacer waits for the message's rate (and for Feishu's word when
    // it still refuses), so an edit that fails here has run out of time or
    // met another fault.
    auto st = client->updateMessage(ctx, messageId, cardJson, version);
    if (!st)
      log_.warn("feishu.broadcast_patch_failed", {{"err", st.error().toSupport()}});
    else
      markEdited(chatId);
    return;
  }
  auto sent = client->sendMessage(ctx, chatId, "chat_id", "interactive", cardJson);
  if (!sent)
    log_.warn("feishu.broadcast_send_failed", {{"err", sent.error().toSupport()}});
  else if (sent->empty())
    log_.warn("feishu.broadcast_send_failed");
  bool renderAgain = false;
  {
    std::lock_guard lk(stateMu_);
    CardState& card = cards_[chatId];
    if (sent && !sent->empty() && card.messageId.empty())
      card.messageId = *sent;
    if (sent)
      card.lastEdit = std::max(card.lastEdit.value_or(Clock::time_point{}), Clock::now());
    card.sending = false;
    // What changed meanwhile is shown now: by an edit of the card just
    // sent, or by another send when this one failed.
    renderAgain = std::exchange(card.changedWhileSending, false);
  }
  if (renderAgain)
    renderBroadcast(ctx, client, chatId, true);
}

// The pacer may hold an edit back for a while: the card's last edit counts
// from when it was made, so that the next thinking edit still keeps its
// distance from it.
void Broadcaster::markEdited(const std::string& chatId) {
  std::lock_guard lk(stateMu_);
  auto it = cards_.find(chatId);
  if (it != cards_.end())
    it->second.lastEdit = std::max(it->second.lastEdit.value_or(Clock::time_point{}), Clock::now());
}

// ---- Deferred flushes ----

void Broadcaster::armFlushLocked(const std::string& chatId,
                                 const std::shared_ptr<feishu::Client>& client) {
  if (!running_ || pending_.contains(chatId))
    return;
  pending_.emplace(chatId, PendingFlush{Clock::now() + kEditInterval, client});
  ++armed_;
  stateCv_.notify_all();
}

// Sleeps until the earliest pending flush is due, then renders the due chats
// with force. Ends when perception stops (close bumps the generation), when
// ctx ends, or when the broadcaster goes.
void Broadcaster::runFlusher(Context ctx, std::uint64_t generation) {
  std::unique_lock lk(stateMu_);
  while (!ctx.done() && generation == generation_) {
    std::uint64_t seen = armed_;
    auto wake = [&] { return generation != generation_ || armed_ != seen; };
    if (pending_.empty()) {
      stateCv_.wait(lk, ctx.token(), wake);
      continue;
    }
    auto next = pending_.begin()->second.due;
    for (const auto& [chat, flush] : pending_)
      next = std::min(next, flush.due);
    if (Clock::now() < next) {
      stateCv_.wait_until(lk, ctx.token(), next, wake);
      continue;
    }
    std::vector<std::pair<std::string, std::shared_ptr<feishu::Client>>> due;
    auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.due > now) {
        ++it;
        continue;
      }
      // An edit made since the flush was armed (held back by the pacer, or
      // a tool line) moves the flush to a full interval after it.
      auto card = cards_.find(it->first);
      if (card != cards_.end() && card->second.lastEdit &&
          now - *card->second.lastEdit < kEditInterval) {
        it->second.due = *card->second.lastEdit + kEditInterval;
        ++it;
        continue;
      }
      due.emplace_back(it->first, std::move(it->second.client));
      it = pending_.erase(it);
    }
    lk.unlock();
    for (const auto& [chat, client] : due)
      renderBroadcast(ctx, client, chat, true);
    lk.lock();
  }
}

} // namespace broadcast
