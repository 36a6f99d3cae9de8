#pragma once
// Chat commands and card button actions. A text message that begins with
// "/" is offered to handleCommand before it reaches the host; a card
// action's response body comes from handleCardAction. Replies are markdown
// cards or prepared cards, each deleted after the configured delay; the
// chat's binding lives in the host's routing table and its accept setting in
// the host's plugin storage.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "chat/routing_table.h"
#include "chat/stream_switch.h"
#include "commands/reply_deleter.h"
#include "commands/texts.h"
#include "feishu/client.h"
#include "sdk/host.h"
#include "support/context.h"
#include "support/log.h"
#include "support/result.h"

namespace commands {

namespace bj = boost::json;

// What the commands read of the bot's current configuration, once per
// command or card action.
struct CommandSettings {
  std::shared_ptr<feishu::Client> client; // null: no reply can be sent
  std::chrono::milliseconds autoDeleteDelay{0}; // zero or below: replies stay
  bool streamEnabled = false;
};

// Where a card action comes from: the chat of the card and the ids of the
// member who pressed (open id, user id, union id; those present).
struct CardActionOrigin {
  std::string chatId;
  std::vector<std::string> operatorIds;
};
CardActionOrigin cardActionOrigin(const bj::object& body);

class Commands {
public:
  // Shared with the broadcast, each when given: switches holds each chat's
  // own choice of the live broadcast, routes the routing table, told of
  // every bind and unbind the commands make.
  Commands(sdk::HostServices& host, std::function<CommandSettings()> settings,
           support::log::Logger log, chat::StreamSwitches* switches = nullptr,
           chat::RoutingTable* routes = nullptr);

  // cmd holds "text", "chat_id" and "message_id". True when the text was
  // handled as a command and must not reach the host.
  bool handleCommand(const support::Context& ctx, const bj::object& cmd);
  // The response body Feishu gets for a card button action: a redrawn
  // chains card for a page request, empty otherwise.
  std::string handleCardAction(const support::Context& ctx, const bj::object& body);

  // Runs the reply deletions until ctx ends (see ReplyDeleter::run).
  void runReplyDeletions(const support::Context& ctx) { deleter_.run(ctx); }
  std::size_t pendingReplyDeletions() { return deleter_.pending(); }

  // One command's or card action's view: its context, the settings taken
  // once for it, and the chat.
  struct Call {
    support::Context ctx;
    CommandSettings settings;
    std::string chatId;
  };

  // Replies. Each is deleted after the configured delay.
  void sendCardResponse(const Call& call, const std::string& title, const std::string& markdown);
  void sendCmdResponse(const Call& call, const std::string& markdown);
  void sendCard(const Call& call, const bj::object& card);
  void scheduleAutoDelete(const Call& call, const std::string& messageId);

  // The chat's chain search, kept while a search is active.
  void setSearchQuery(const std::string& chatId, const std::string& query);
  std::string getSearchQuery(const std::string& chatId);

  // The chat's binding: (chain id, found). bindChain and unbindChain tell
  // the shared routing table once the host has made the change.
  std::pair<std::string, bool> getBoundChainId(const support::Context& ctx,
                                               const std::string& chatId);
  support::Status bindChain(const support::Context& ctx, const std::string& chatId,
                            const std::string& chainId);
  support::Status unbindChain(const support::Context& ctx, const std::string& chatId);

  bool getAcceptOtherChains(const support::Context& ctx, const std::string& chatId);
  void setAcceptOtherChains(const support::Context& ctx, const std::string& chatId, bool accept);

  // Whether the chat shows the live broadcast: the configured switch and
  // the chat's own choice. setStreamChoice stores the choice and, only once
  // the host has stored it, takes it into the shared copy.
  bool chatStreamEnabled(const Call& call);
  support::Status setStreamChoice(const Call& call, bool enabled);

  // The default chain list: the main chain and its active or completed
  // children, ordered.
  support::Result<ChainList> getFilteredChains(const support::Context& ctx);
  support::Result<sdk::ChainState> getChainById(const support::Context& ctx,
                                                const std::string& chainId);

private:
  feishu::Client* clientWithToken(const Call& call, const char* tokenErrorEvent);
  using Args = std::vector<std::string>;

  void cmdHelp(const Call& call);
  void cmdListChains(const Call& call, const Args& args);
  void cmdSubChains(const Call& call);
  void cmdCurrentChain(const Call& call);
  void cmdSwitchChain(const Call& call, const Args& args);
  void cmdSwitchToMain(const Call& call);
  void cmdSettings(const Call& call);
  void cmdAcceptChains(const Call& call, const Args& args);
  void cmdSkills(const Call& call);
  void cmdModels(const Call& call);
  void cmdStream(const Call& call, const Args& args);

  // The chat's current list: its search result while a search is active,
  // else the default list.
  support::Result<ChainList> currentList(const Call& call);
  // The chains whose alias is name (ASCII letters without case), found with
  // the host's search; when several, each with its number in currentList.
  std::vector<std::pair<std::size_t, sdk::ChainState>> chainsNamed(const Call& call,
                                                                   const std::string& name);
  std::string pageResponse(const Call& call, long long page);
  // Gives the records of a list whose answer is built back to the host
  // link, whose next list read reuses their storage.
  void recycle(ChainList&& list) { host_.recycleChains(std::move(list).takeRecords()); }

  // Recalls a member's command message unless Feishu has refused that in
  // the chat before (see recall_guard.cpp).
  void recallCommandMessage(const Call& call, const std::string& messageId);

  sdk::HostServices& host_;
  std::function<CommandSettings()> settings_;
  support::log::Logger log_;
  // Chats where Feishu refused to recall a member's message: the bot is no
  // owner or administrator there, or the chat is a p2p chat. Kept for the
  // life of the process; a new process tries once again.
  std::mutex recallMu_;
  std::set<std::string, std::less<>> noRecallChats_;
  std::mutex searchMu_;
  std::map<std::string, std::string> searchCache_;
  ReplyDeleter deleter_;
  chat::StreamSwitches* switches_;
  chat::RoutingTable* routes_;
};

} // namespace commands
