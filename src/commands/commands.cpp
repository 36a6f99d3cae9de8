// Command dispatch, replies and their deletion, and the per-chat state the
// commands share: the search query, the binding and the accept setting.

#include "commands/commands.h"

#include "chat/routing.h"
#include "commands/cards.h"
#include "commands/texts.h"
#include "support/text.h"

namespace commands {

namespace {
constexpr const char* kSettingsNamespace = "settings";

// The prefix keeps this entry apart from the chat's "stream:" entry, which is stored in the same
// namespace.
std::string acceptKey(const std::string& chatId) { return "accept_chains:" + chatId; }

// A missing member and one that is not a string both give an empty string, so callers need a
// single check for either.
std::string stringMember(const bj::object& o, std::string_view key) {
  const bj::value* v = support::member(o, key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}
} // namespace

// deleter_ is built from the member log_, as the parameter has been moved from by then; log_ must
// therefore be declared before deleter_. switches and routes may be null, and each use checks for
// that.
Commands::Commands(sdk::HostServices& host, std::function<CommandSettings()> settings,
                   support::log::Logger log, chat::StreamSwitches* switches,
                   chat::RoutingTable* routes)
    : host_(host), settings_(std::move(settings)), log_(std::move(log)), deleter_(log_),
      switches_(switches), routes_(routes) {}

// Returns true once a known command has been run, even if it ended in an error reply. Text without
// a leading slash, a missing chat id or an unknown word gives false with nothing sent, which
// leaves the message to the caller.
bool Commands::handleCommand(const support::Context& ctx, const bj::object& cmd) {
  const std::string text = stringMember(cmd, "text");
  if (text.empty() || text.front() != '/')
    return false;
  const std::string chatId = stringMember(cmd, "chat_id");
  if (chatId.empty())
    return false;
  Args words = splitWords(text);
  if (words.empty())
    return false;
  // "/Chains query foo" gives the word "chains" and the arguments "query" and "foo". Only the
  // command word is lowercased; arguments keep their case for names and ids.
  const std::string word = support::toLower(std::string_view(words.front()).substr(1));
  Args args(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));

  using Handler = void (*)(Commands&, const Call&, const Args&);
  // Keys must be lower case, since the word looked up has been lowercased. Two keys may share a
  // handler, as "settings" and "setting" do.
  static const std::map<std::string, Handler, std::less<>> kTable = {
      {"help", [](Commands& c, const Call& call, const Args&) { c.cmdHelp(call); }},
      {"chains", [](Commands& c, const Call& call, const Args& a) { c.cmdListChains(call, a); }},
      {"subchains", [](Commands& c, const Call& call, const Args&) { c.cmdSubChains(call); }},
      {"chain", [](Commands& c, const Call& call, const Args&) { c.cmdCurrentChain(call); }},
      {"switch", [](Commands& c, const Call& call, const Args& a) { c.cmdSwitchChain(call, a); }},
      {"main", [](Commands& c, const Call& call, const Args&) { c.cmdSwitchToMain(call); }},
      {"settings", [](Commands& c, const Call& call, const Args&) { c.cmdSettings(call); }},
      {"setting", [](Commands& c, const Call& call, const Args&) { c.cmdSettings(call); }},
      {"accept_chains",
       [](Commands& c, const Call& call, const Args& a) { c.cmdAcceptChains(call, a); }},
      {"skills", [](Commands& c, const Call& call, const Args&) { c.cmdSkills(call); }},
      {"models", [](Commands& c, const Call& call, const Args&) { c.cmdModels(call); }},
      {"stream", [](Commands& c, const Call& call, const Args& a) { c.cmdStream(call, a); }},
  };
  auto it = kTable.find(word);
  if (it == kTable.end())
    return false;

  // Settings are fetched once, after the word is known to be a command, so the handler and the
  // recall below work with the same client and delay.
  const Call call{ctx, settings_(), chatId};
  it->second(*this, call, args);

  // The command message itself leaves the chat once it has been answered.
  if (const std::string messageId = stringMember(cmd, "message_id");
      !messageId.empty() && call.settings.client)
    recallCommandMessage(call, messageId);
  return true;
}

// The Feishu client of the command's settings once it holds a token; null
// (with tokenErrorEvent logged) when there is no client or no token.
feishu::Client* Commands::clientWithToken(const Call& call, const char* tokenErrorEvent) {
  if (!call.settings.client) {
    log_.warn(tokenErrorEvent, {{"err", "no Feishu client"}});
    return nullptr;
  }
  // The token itself is not used here; asking for it shows, before any message is attempted,
  // whether one can be had.
  if (auto token = call.settings.client->tenantAccessToken(call.ctx); !token) {
    log_.warn(tokenErrorEvent, {{"err", token.error().message}});
    return nullptr;
  }
  // The pointer is still owned by call.settings.client, so it must not be kept beyond the call.
  return call.settings.client.get();
}

void Commands::sendCardResponse(const Call& call, const std::string& title,
                                const std::string& markdown) {
  feishu::Client* sender = clientWithToken(call, "feishu.cmd_send_token_error");
  if (sender == nullptr)
    return;
  auto& client = *sender;
  std::string lastId;
  // Command replies keep the lark_md card; a reply too long for one card
  // goes out as several, and only the last is deleted later.
  for (const auto& piece : chat::splitForCards(markdown, chat::TextCard::LarkMd, title)) {
    auto sent = client.sendMessage(call.ctx, call.chatId, "chat_id", "interactive",
                                   chat::buildMarkdownCardJson(title, piece));
    // A piece that fails ends the reply, so no later piece appears in the chat without the one
    // before it.
    if (!sent) {
      log_.warn("feishu.cmd_send_error", {{"err", sent.error().message}});
      return;
    }
    lastId = std::move(*sent);
  }
  scheduleAutoDelete(call, lastId);
}

void Commands::sendCmdResponse(const Call& call, const std::string& markdown) {
  sendCardResponse(call, "", markdown);
}

// Sends the card as one message without splitting it, so whoever builds the card must keep it
// within the size limit, as buildChainsCard does by trimming its picker.
void Commands::sendCard(const Call& call, const bj::object& card) {
  feishu::Client* sender = clientWithToken(call, "feishu.card_send_token_error");
  if (sender == nullptr)
    return;
  auto& client = *sender;
  auto sent = client.sendMessage(call.ctx, call.chatId, "chat_id", "interactive", chat::cardJson(card));
  if (!sent) {
    log_.warn("feishu.card_send_error", {{"err", sent.error().message}});
    return;
  }
  scheduleAutoDelete(call, *sent);
}

// Passes on the client from the call's settings, so the message is deleted through the same client
// that sent it.
void Commands::scheduleAutoDelete(const Call& call, const std::string& messageId) {
  deleter_.schedule(call.chatId, messageId, call.settings.client, call.settings.autoDeleteDelay);
}

// An empty query erases the entry, so "no search" has a single form. This is what makes
// currentList go back from search results to the full list after a plain /chains.
void Commands::setSearchQuery(const std::string& chatId, const std::string& query) {
  std::lock_guard lk(searchMu_);
  if (query.empty())
    searchCache_.erase(chatId);
  else
    searchCache_[chatId] = query;
}

// The copy is made under the lock, since another thread may replace or erase the entry as soon as
// it is released.
std::string Commands::getSearchQuery(const std::string& chatId) {
  std::lock_guard lk(searchMu_);
  auto it = searchCache_.find(chatId);
  return it == searchCache_.end() ? std::string() : it->second;
}

// The flag is false both when the chat has no binding and when the lookup failed, so callers
// cannot tell these apart. It can be true with an empty id, which is why callers test both.
std::pair<std::string, bool> Commands::getBoundChainId(const support::Context& ctx,
                                                       const std::string& chatId) {
  auto r = host_.resolveRouting(ctx, chat::routingKeyForChat(chatId));
  if (!r || !r->found)
    return {"", false};
  return {r->chainId, true};
}

support::Status Commands::bindChain(const support::Context& ctx, const std::string& chatId,
                                    const std::string& chainId) {
  auto r = host_.bindRouting(ctx, chat::routingKeyForChat(chatId), chainId);
  if (!r)
    return tl::unexpected(r.error());
  // The local table is updated only after the host has accepted the binding, so a refused one is
  // never noted there.
  if (routes_ != nullptr)
    routes_->noteBound(chatId, chainId);
  return support::ok();
}

support::Status Commands::unbindChain(const support::Context& ctx, const std::string& chatId) {
  // The empty expected id removes whatever binding the chat has.
  auto r = host_.unbindRouting(ctx, chat::routingKeyForChat(chatId), "");
  if (!r)
    return tl::unexpected(r.error());
  // Found or not, the chat is bound to no chain now.
  if (routes_ != nullptr && !r->mismatch)
    routes_->noteUnbound(chatId);
  return support::ok();
}

// Only a stored {"accept": true} gives true; a failed read, a missing entry or a value of another
// shape all count as not accepting.
bool Commands::getAcceptOtherChains(const support::Context& ctx, const std::string& chatId) {
  auto r = host_.getPluginStorage(ctx, kSettingsNamespace, acceptKey(chatId));
  if (!r || !r->found || !r->entry)
    return false;
  const bj::object* value = support::mapAny(&r->entry->value);
  const bj::value* accept = support::member(value, "accept");
  return accept != nullptr && accept->is_bool() && accept->get_bool();
}

// The key and the "accept" member must match what getAcceptOtherChains reads.
void Commands::setAcceptOtherChains(const support::Context& ctx, const std::string& chatId,
                                    bool accept) {
  // Best effort: the reply states the requested value either way.
  (void)host_.putPluginStorage(ctx, kSettingsNamespace, acceptKey(chatId),
                               bj::object{{"accept", accept}});
}

// The general setting comes first, and a chat can only narrow it. With it on, a chat without a
// choice gets true and one that chose off gets false; with it off, the result is false even for a
// chat that chose on, and storage is not asked.
bool Commands::chatStreamEnabled(const Call& call) {
  return call.settings.streamEnabled &&
         (switches_ == nullptr || switches_->enabled(call.ctx, call.chatId, true));
}

// Storage is written before the in-memory copy. In the other order, a failed write would leave the
// broadcast following a choice that the user was told had failed and that a restart would lose.
support::Status Commands::setStreamChoice(const Call& call, bool enabled) {
  auto stored = host_.putPluginStorage(call.ctx, std::string(chat::kSettingsNamespace),
                                       chat::streamSwitchKey(call.chatId),
                                       chat::streamSwitchValue(enabled));
  if (!stored)
    return tl::unexpected(stored.error());
  if (switches_ != nullptr)
    switches_->remember(call.chatId, enabled);
  return support::ok();
}

} // namespace commands
