#include "broadcast/broadcaster.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "broadcast/activity_text.h"
#include "broadcast/redact.h"
#include "chat/routing.h"
#include "feishu/cardkit.h"
#include "support/text.h"

namespace broadcast {

namespace {

using support::Context;

// A member that must be a string; any other value counts as empty.
std::string textMember(const bj::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string())
    return {};
  return std::string(it->value().get_string());
}

bool isBlank(std::string_view s) { return support::trimSpace(s).empty(); }

// Marks a piece the subscription cut short, so that the stream's text is
// known to end there.
constexpr std::string_view kCutMark = "feishu_bot_cut";

// The shown form of a settled text: its first kThinkingLimit bytes and "…"
// when it is longer or was cut short.
std::string shownText(const std::string& settled, bool cut) {
  if (settled.size() > kThinkingLimit)
    return cutBytes(settled, kThinkingLimit) + "…";
  if (cut && !settled.empty())
    return settled + "…";
  return settled;
}

// A refusal is an answer of Feishu's that says no; a transport failure or a
// local one is not, and the next render tries again.
bool isRefusal(const feishu::Error& e) {
  return (e.kind == feishu::Error::Kind::HttpStatus || e.kind == feishu::Error::Kind::ApiCode) &&
         !feishu::isRateLimited(e);
}

} // namespace

CardMode cardModeNamed(std::string_view name) {
  if (name == "cardkit")
    return CardMode::CardKit;
  if (name == "message")
    return CardMode::Message;
  return CardMode::Auto;
}

Broadcaster::Broadcaster(sdk::HostServices& host, std::function<BroadcastSettings()> settings,
                         const chat::ChatActivity& activity, support::log::Logger log,
                         chat::StreamSwitches* switches, chat::RoutingTable* routes,
                         chat::ChainTitles* titles, BroadcastOptions options)
    : host_(host), settings_(std::move(settings)), activity_(activity), log_(std::move(log)),
      switches_(switches),
      ownRoutes_(routes ? nullptr : std::make_unique<chat::RoutingTable>(host)),
      routes_(routes ? routes : ownRoutes_.get()),
      ownTitles_(titles ? nullptr : std::make_unique<chat::ChainTitles>(host)),
      titles_(titles ? titles : ownTitles_.get()), options_(options),
      lanes_(std::make_unique<support::Lanes>(
          support::Lanes::Options{options.renderThreads, std::chrono::milliseconds(5000),
                                  "broadcast"})) {}

Broadcaster::~Broadcaster() {
  {
    std::lock_guard lk(stateMu_);
    running_ = false;
    ++generation_;
    pending_.clear();
  }
  stateCv_.notify_all();
  tasks_.joinAll();
  // Renders still waiting for Feishu end now.
  for (auto& cancel : renderCancels_)
    cancel();
  lanes_.reset();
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
    auto [renderCtx, cancel] = ctx.withCancel();
    renderCtx_ = renderCtx;
    renderCancels_.push_back(cancel);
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
        sdk::SubscribeOptions{&Broadcaster::trimStreamEvent, &Broadcaster::endsStream},
        &Broadcaster::llmStreamSub_);
  subscribeOne(
      ctx, "chain.node.appended", "feishu.chain_event.subscribe_failed",
      [this](const Context& c, const sdk::RuntimeEvent& e) { onChainNodeEvent(c, e); },
      sdk::SubscribeOptions{}, &Broadcaster::chainNodeSub_);
}

void Broadcaster::subscribeOne(const Context& ctx, const char* pattern, const char* failEvent,
                               sdk::EventHandler handler, sdk::SubscribeOptions options,
                               std::string Broadcaster::*slot) {
  auto id = host_.subscribeEvent(ctx, pattern, std::move(handler), std::move(options));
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

void Broadcaster::trimStreamEvent(sdk::RuntimeEvent& event) {
  for (std::string_view key : {"reasoning", "content"}) {
    auto it = event.data.find(key);
    if (it == event.data.end() || !it->value().is_string())
      continue;
    bj::string& s = it->value().get_string();
    if (s.size() <= kPieceKeep)
      continue;
    std::string kept = cutBytes(std::string_view(s.data(), s.size()), kPieceKeep);
    s.assign(kept.data(), kept.size());
    s.shrink_to_fit();
    event.data[std::string(kCutMark) + "_" + std::string(key)] = true;
  }
}

bool Broadcaster::endsStream(const sdk::RuntimeEvent& event) {
  const bj::value* done = support::member(event.data, "done");
  return done != nullptr && done->is_bool() && done->get_bool();
}

// ---- Targets ----

std::vector<std::string> Broadcaster::pickStreamTarget(const Context& ctx,
                                                       const std::string& chainId) {
  auto now = Clock::now();
  chat::RoutingTable::Followers followers = routes_->followers(ctx, chainId);
  if (!followers.chats.empty())
    return std::move(followers.chats);
  std::string mainId = cachedMainChainId(ctx);
  if (mainId.empty() || mainId != chainId)
    return {};
  std::vector<std::string> out;
  for (auto& chat : activity_.activeSince(now - kActiveWindow))
    if (!std::binary_search(followers.allBound.begin(), followers.allBound.end(), chat))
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

bool Broadcaster::getStreamEnabled(const Context& ctx, const std::string& chatId,
                                   const BroadcastSettings& settings) {
  return settings.streamEnabled && (switches_ == nullptr || switches_->enabled(ctx, chatId, true));
}

// ---- Stream events ----

void Broadcaster::onLlmStreamChunk(const Context& ctx, const sdk::RuntimeEvent& event) {
  const bj::object& data = event.data;
  if (data.empty())
    return;
  std::string chainId = support::toString(support::member(data, "chain_id"));
  if (chainId.empty())
    return;
  const bool done = endsStream(event);
  const bool cutReasoning = data.contains(std::string(kCutMark) + "_reasoning");
  const bool cutContent = data.contains(std::string(kCutMark) + "_content");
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
  std::vector<std::string> chats;
  for (auto& chat : targets)
    if (getStreamEnabled(ctx, chat, settings))
      chats.push_back(std::move(chat));

  // A piece that looks like it carries a credential is never shown; the
  // redactor still reads it, so that a secret it begins stays hidden where
  // the next piece goes on. The secrets of the text as accumulated are
  // hidden, and only what is settled is shown.
  const bool withheld = isSensitive(reasoning) || isSensitive(content);
  std::lock_guard lk(stateMu_);
  Session& s = sessions_[chainId];
  s.reasoningCut = s.reasoningCut || cutReasoning;
  s.answerCut = s.answerCut || cutContent;
  struct Piece {
    Redactor& redactor;
    const std::string& text;
    bool cut;
  };
  for (Piece p : {Piece{s.reasoning, reasoning, cutReasoning}, Piece{s.answer, content, cutContent}}) {
    withheld ? p.redactor.appendHidden(p.text) : p.redactor.append(p.text);
    if (p.cut)
      p.redactor.cut();
    if (done)
      p.redactor.finish();
  }
  const std::string& r = s.reasoning.text();
  const std::string& a = s.answer.text();
  const bool changed = r.size() != s.renderedReasoning || a.size() != s.renderedAnswer;
  s.renderedReasoning = r.size();
  s.renderedAnswer = a.size();
  const bool blank = isBlank(r) && isBlank(a);
  // An event that settles nothing new changes no card, except that the end
  // of a stream always renders at once.
  if (!blank && (changed || done)) {
    std::string shownReasoning = isBlank(r) ? std::string() : shownText(r, s.reasoningCut);
    std::string shownAnswer = isBlank(a) ? std::string() : shownText(a, s.answerCut);
    for (const auto& chat : chats) {
      ChatCard& card = cardLocked(chat);
      card.client = settings.client;
      card.configured = settings.cardMode;
      card.want.chainId = chainId;
      card.want.reasoning = shownReasoning;
      card.want.answer = shownAnswer;
      card.want.phase = done ? StreamPhase::Finished : StreamPhase::Thinking;
      ++card.want.change;
      if (done)
        card.urgent = true;
      scheduleLocked(chat, card);
    }
  }
  if (done)
    sessions_.erase(chainId);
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
      broadcastLine(ctx, chainId, line);
    return;
  }
  if (nodeType != "tool_call" && nodeType != "tool_result")
    return;
  // The bot's own replies reach the chat anyway; they are not mirrored.
  std::string name = textMember(*content, "name");
  if (name.empty())
    name = textMember(*content, "tool_name");
  if (name == "send_message")
    return;
  // Arguments, results and errors are redacted before they are cut to
  // their shown length, and the line once more as a whole, so that neither
  // a cut secret nor one spread over the rendered parts is shown.
  bj::value redacted = redactJson(bj::value(*content));
  std::string line = redactText(formatToolEventText(nodeType, &redacted.as_object()));
  if (!line.empty())
    broadcastLine(ctx, chainId, line);
}

void Broadcaster::broadcastLine(const Context& ctx, const std::string& chainId,
                                const std::string& line) {
  BroadcastSettings settings = settings_();
  if (!settings.streamEnabled || !settings.client)
    return;
  std::vector<std::string> chats;
  for (auto& chat : pickStreamTarget(ctx, chainId))
    if (getStreamEnabled(ctx, chat, settings))
      chats.push_back(std::move(chat));
  std::lock_guard lk(stateMu_);
  for (const auto& chat : chats) {
    ChatCard& card = cardLocked(chat);
    card.client = settings.client;
    card.configured = settings.cardMode;
    if (card.want.chainId.empty())
      card.want.chainId = chainId;
    card.want.lines.push_back(line);
    while (card.want.lines.size() > kMaxLines)
      card.want.lines.pop_front();
    ++card.want.change;
    // Every line is shown at once.
    card.urgent = true;
    scheduleLocked(chat, card);
  }
}

// ---- Rendering ----

Broadcaster::ChatCard& Broadcaster::cardLocked(const std::string& chatId) {
  auto& slot = cards_[chatId];
  if (!slot)
    slot = std::make_shared<ChatCard>();
  return *slot;
}

void Broadcaster::scheduleLocked(const std::string& chatId, ChatCard& card) {
  if (card.queued)
    return;
  card.queued = true;
  if (!lanes_->submit(chatId, [this, chatId] { renderJob(chatId); })) {
    // No thread could take the job: the next change tries again.
    card.queued = false;
    log_.warn("feishu.broadcast_send_failed",
              {{"err", support::Error("no thread for the chat's card")}});
  }
}

void Broadcaster::renderJob(const std::string& chatId) {
  std::shared_ptr<ChatCard> card;
  Context ctx = Context::background();
  {
    std::lock_guard lk(stateMu_);
    card = cards_[chatId];
    ctx = renderCtx_;
  }
  while (true) {
    StreamView view;
    std::shared_ptr<feishu::Client> client;
    std::string chainId;
    std::uint64_t change;
    CardMode configured;
    {
      std::lock_guard lk(stateMu_);
      const auto now = Clock::now();
      if (card->want.change == card->rendered || ctx.done()) {
        card->queued = false;
        return;
      }
      // A card entity's updates all share the app's budget, so on a card
      // entity nothing jumps the card's next free time; a card message shows
      // the end of a stream and every tool line at once.
      const bool urgent = card->urgent && card->shown.mode != CardMode::CardKit;
      if (!urgent && now < card->nextAt) {
        card->queued = false;
        armFlushLocked(chatId, card->nextAt);
        return;
      }
      card->urgent = false;
      change = card->want.change;
      chainId = card->want.chainId;
      view.reasoning = card->want.reasoning;
      view.answer = card->want.answer;
      view.lines.assign(card->want.lines.begin(), card->want.lines.end());
      view.phase = card->want.phase;
      client = card->client;
      configured = card->configured;
      card->shown.configured = configured;
      card->lastRender = now;
    }
    if (!client || !client->tenantAccessToken(ctx)) {
      // No token: this render is lost; the next change tries again.
      std::lock_guard lk(stateMu_);
      card->rendered = change;
      continue;
    }
    Shown& shown = card->shown;
    if (shown.titleChain != chainId) {
      // A chain named by a long purpose keeps a header of one line.
      shown.title = support::truncateRunes(titles_->title(ctx, chainId), kTitleRunes);
      shown.titleChain = chainId;
    }
    view.title = shown.title;
    view = fitStreamView(std::move(view));

    // The way the card is shown: as configured, except that "auto" stays
    // with the card message once card entities were refused.
    CardMode mode = configured;
    if (mode == CardMode::Auto) {
      bool refused;
      {
        std::lock_guard lk(stateMu_);
        refused = cardKitRefused_;
      }
      mode = refused || shown.fellBack ? CardMode::Message : CardMode::CardKit;
    }
    if (mode == CardMode::CardKit && !renderEntity(ctx, chatId, *card, view, *client))
      mode = CardMode::Message;
    if (mode == CardMode::Message)
      renderMessage(ctx, chatId, *card, view, *client);
    shown.mode = mode;

    std::lock_guard lk(stateMu_);
    card->rendered = change;
    auto interval = mode == CardMode::Message ? std::chrono::milliseconds(kEditInterval)
                                              : entityInterval(chatId, shown);
    shown.ops = {};
    card->nextAt = Clock::now() + interval;
  }
}

void Broadcaster::renderMessage(const Context& ctx, const std::string& chatId, ChatCard& card,
                                const StreamView& view, feishu::Client& client) {
  Shown& shown = card.shown;
  std::string json = streamCardJson(view, false);
  if (!shown.messageId.empty()) {
    // The pacer waits for the message's rate (and for Feishu's word when
    // it still refuses), so an edit that fails here has run out of time or
    // met another fault.
    auto st = client.updateMessage(ctx, shown.messageId, json, ++shown.version);
    if (!st)
      log_.warn("feishu.broadcast_patch_failed", {{"err", st.error().toSupport()}});
    return;
  }
  auto sent = client.sendMessage(ctx, chatId, "chat_id", "interactive", json);
  if (!sent)
    log_.warn("feishu.broadcast_send_failed", {{"err", sent.error().toSupport()}});
  else if (sent->empty())
    log_.warn("feishu.broadcast_send_failed");
  else
    shown.messageId = *sent;
}

std::chrono::milliseconds Broadcaster::entityInterval(const std::string& chatId,
                                                      const Shown& shown) {
  // The cards rendered in the last two seconds share each API's budget
  // evenly: with n cards, a card that made k calls of one API waits
  // k * n / updatesPerSecond seconds. Feishu's own limit of operations on
  // one card holds as well.
  const auto now = Clock::now();
  entityActive_[chatId] = now;
  if (entityActive_.size() > 1)
    std::erase_if(entityActive_,
                  [&](const auto& kv) { return now - kv.second > std::chrono::seconds(2); });
  int perApi = 1, total = 0;
  for (int n : shown.ops) {
    perApi = std::max(perApi, n);
    total += n;
  }
  auto share = std::chrono::milliseconds(static_cast<std::int64_t>(
      1000.0 * perApi * double(entityActive_.size()) / options_.updatesPerSecond));
  return std::max(options_.minUpdateInterval * std::max(total, 1), share);
}

bool Broadcaster::fallBack(const std::string& chatId, ChatCard& card, const feishu::Error& e) {
  if (card.shown.configured != CardMode::Auto || !isRefusal(e))
    return false;
  if (feishu::isCardKitUnavailable(e)) {
    bool first;
    {
      std::lock_guard lk(stateMu_);
      first = !std::exchange(cardKitRefused_, true);
    }
    if (first)
      log_.warn("feishu.broadcast_cardkit_fallback",
                {{"scope", "app"}, {"err", e.toSupport()}});
  } else if (!card.shown.fellBack) {
    log_.warn("feishu.broadcast_cardkit_fallback",
              {{"scope", "chat"}, {"chat_id", chatId}, {"err", e.toSupport()}});
  }
  card.shown.fellBack = true;
  card.shown.cardId.clear();
  return true;
}

bool Broadcaster::createEntity(const Context& ctx, const std::string& chatId, ChatCard& card,
                               const StreamView& view, feishu::Client& client) {
  Shown& shown = card.shown;
  const bool streaming = view.phase == StreamPhase::Thinking;
  ++shown.ops[int(CardApi::Create)];
  auto id = feishu::createCard(ctx, client, streamCardJson(view, streaming));
  if (!id) {
    if (fallBack(chatId, card, id.error()))
      return false;
    log_.warn("feishu.broadcast_send_failed", {{"err", id.error().toSupport()}});
    return true;
  }
  auto sent = client.sendMessage(ctx, chatId, "chat_id", "interactive",
                                 feishu::cardEntityContent(*id));
  if (!sent || sent->empty()) {
    if (!sent && fallBack(chatId, card, sent.error()))
      return false;
    if (!sent)
      log_.warn("feishu.broadcast_send_failed", {{"err", sent.error().toSupport()}});
    else
      log_.warn("feishu.broadcast_send_failed");
    return true;
  }
  const auto now = Clock::now();
  shown.cardId = *id;
  shown.messageId.clear();
  shown.sequence = 0;
  shown.createdAt = now;
  shown.streamingSince = now;
  shown.streaming = streaming;
  shown.view = view;
  return true;
}

void Broadcaster::closeEntity(const Context& ctx, ChatCard& card, StreamPhase phase,
                              feishu::Client& client) {
  Shown& shown = card.shown;
  if (shown.view.phase != phase) {
    auto st = feishu::updateCardElement(ctx, client, shown.cardId, kStatusElement,
                                        elementJson(kStatusElement, statusText(phase)),
                                        shown.nextSequence(CardApi::Element));
    if (!st)
      log_.warn("feishu.broadcast_patch_failed", {{"err", st.error().toSupport()}});
    else
      shown.view.phase = phase;
  }
  if (shown.streaming) {
    auto st = feishu::updateCardSettings(ctx, client, shown.cardId,
                                         closeStreamSettings(shown.view.title, phase),
                                         shown.nextSequence(CardApi::Settings));
    if (!st)
      log_.warn("feishu.broadcast_patch_failed", {{"err", st.error().toSupport()}});
    // Closed either way: Feishu ends streaming by itself soon.
    shown.streaming = false;
  }
}

bool Broadcaster::renderEntity(const Context& ctx, const std::string& chatId, ChatCard& card,
                               const StreamView& view, feishu::Client& client) {
  Shown& shown = card.shown;
  const auto now = Clock::now();
  const bool thinking = view.phase == StreamPhase::Thinking;
  const auto closeBy = options_.streamingLimit - options_.streamingMargin;
  // A chain that goes on thinking continues in a fresh card when the
  // card's streaming is about to end, and a new stream starts one when the
  // card has grown old.
  if (!shown.cardId.empty() && thinking &&
      ((shown.streaming && now - shown.streamingSince >= closeBy) ||
       (!shown.streaming && now - shown.createdAt >= closeBy) ||
       shown.view.title != view.title)) {
    closeEntity(ctx, card, shown.streaming ? StreamPhase::Continued : shown.view.phase, client);
    shown.cardId.clear();
  }
  if (shown.cardId.empty())
    return createEntity(ctx, chatId, card, view, client);

  // A new stream in a card whose stream was closed turns streaming on again.
  if (thinking && !shown.streaming) {
    auto st = feishu::updateCardSettings(ctx, client, shown.cardId,
                                         openStreamSettings(view.title), shown.nextSequence(CardApi::Settings));
    if (!st) {
      if (fallBack(chatId, card, st.error()))
        return false;
      log_.warn("feishu.broadcast_patch_failed", {{"err", st.error().toSupport()}});
      // A fresh card shows the stream instead.
      shown.cardId.clear();
      return createEntity(ctx, chatId, card, view, client);
    }
    shown.streaming = true;
    shown.streamingSince = Clock::now();
  }
  if (thinking && shown.view.phase != StreamPhase::Thinking) {
    auto st = feishu::updateCardElement(ctx, client, shown.cardId, kStatusElement,
                                        elementJson(kStatusElement, statusText(view.phase)),
                                        shown.nextSequence(CardApi::Element));
    if (st)
      shown.view.phase = view.phase;
  }

  // The texts: streamed while streaming is on (Feishu types out what was
  // appended), otherwise replaced as elements.
  struct Text {
    const char* id;
    const std::string& want;
    std::string& has;
  };
  for (Text t : {Text{kReasoningElement, view.reasoning, shown.view.reasoning},
                 Text{kAnswerElement, view.answer, shown.view.answer}}) {
    if (t.want == t.has)
      continue;
    feishu::ApiStatus st = shown.streaming
                               ? feishu::streamCardText(ctx, client, shown.cardId, t.id, t.want,
                                                        shown.nextSequence(CardApi::Content))
                               : feishu::updateCardElement(ctx, client, shown.cardId, t.id,
                                                           elementJson(t.id, t.want),
                                                           shown.nextSequence(CardApi::Element));
    if (st) {
      t.has = t.want;
      continue;
    }
    if (feishu::isStreamingEnded(st.error())) {
      // Feishu ended the card's streaming: the card's summary says that
      // the chain goes on, in a fresh card.
      closeEntity(ctx, card, StreamPhase::Continued, client);
      shown.cardId.clear();
      return createEntity(ctx, chatId, card, view, client);
    }
    if (fallBack(chatId, card, st.error()))
      return false;
    log_.warn("feishu.broadcast_patch_failed", {{"err", st.error().toSupport()}});
    return true;
  }
  if (view.lines != shown.view.lines) {
    auto st = feishu::updateCardElement(ctx, client, shown.cardId, kToolsElement,
                                        elementJson(kToolsElement, toolsText(view.lines)),
                                        shown.nextSequence(CardApi::Element));
    if (st) {
      shown.view.lines = view.lines;
    } else {
      if (fallBack(chatId, card, st.error()))
        return false;
      log_.warn("feishu.broadcast_patch_failed", {{"err", st.error().toSupport()}});
    }
  }
  if (view.phase == StreamPhase::Finished)
    closeEntity(ctx, card, StreamPhase::Finished, client);
  return true;
}

void Broadcaster::waitIdle() {
  while (true) {
    lanes_->waitIdle();
    {
      std::lock_guard lk(stateMu_);
      const bool queued = std::any_of(cards_.begin(), cards_.end(),
                                      [](const auto& kv) { return kv.second->queued; });
      if (!queued && (pending_.empty() || !running_))
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- Deferred flushes ----

void Broadcaster::armFlushLocked(const std::string& chatId, Clock::time_point due) {
  if (!running_)
    return;
  auto [it, fresh] = pending_.emplace(chatId, due);
  if (!fresh) {
    if (it->second <= due)
      return;
    it->second = due;
  }
  ++armed_;
  stateCv_.notify_all();
}

// Sleeps until the earliest pending flush is due, then queues the due
// chats' renders. Ends when perception stops (close bumps the generation),
// when ctx ends, or when the broadcaster goes.
void Broadcaster::runFlusher(Context ctx, std::uint64_t generation) {
  std::unique_lock lk(stateMu_);
  while (!ctx.done() && generation == generation_) {
    std::uint64_t seen = armed_;
    auto wake = [&] { return generation != generation_ || armed_ != seen; };
    if (pending_.empty()) {
      stateCv_.wait(lk, ctx.token(), wake);
      continue;
    }
    auto next = pending_.begin()->second;
    for (const auto& [chat, due] : pending_)
      next = std::min(next, due);
    if (Clock::now() < next) {
      stateCv_.wait_until(lk, ctx.token(), next, wake);
      continue;
    }
    auto now = Clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second > now) {
        ++it;
        continue;
      }
      // Not urgent: a render made since the flush was armed (a tool line,
      // the end of a stream) has moved the card's next free time, and the
      // render job arms the flush anew for it.
      auto card = cards_.find(it->first);
      if (card != cards_.end())
        scheduleLocked(it->first, *card->second);
      it = pending_.erase(it);
    }
  }
}

} // namespace broadcast
