#pragma once
// A chat window onto the simulator: a small web server on a loopback address
// that serves a page (plain HTML, CSS and JavaScript from tools/feishusim/web)
// where a person sees the simulator's chats as Feishu would show them and
// takes part in them as a chat member.
//
// What the page shows comes from the simulator: every message the bot sends,
// edits or deletes (Options::onMessage) appears, changes in place or goes.
// What the person does goes to the bot as Feishu would send it: a typed text
// becomes an "im.message.receive_v1" event, a pressed card button or a picked
// option a "card.action.trigger" event, both pushed over the simulator's long
// connection; the card carried back in the acknowledgement replaces the
// pressed card. An attached image or file is stored in the simulator, so the
// bot can download it, and announced with the matching message event.
//
// HTTP interface (JSON bodies, answers {"code":0,...} or an error object):
//   GET  /  /app.js  /style.css        the page
//   GET  /api/state                    every chat with its messages, every card
//                                      entity, and the settings
//   GET  /api/live                     WebSocket: one JSON change per text message
//                                      ({"type":"chat"|"message"|"card"|"notice",...})
//   POST /api/chats                    {"name","type":"p2p"|"group","bot_admin"} -> {"chat_id"}
//   POST /api/settings                 {"group_messages":bool}: whether the bot
//                                      reads group messages that do not mention it;
//                                      {"cardkit":bool}: whether the app may use card entities
//   POST /api/chats/<id>/messages      {"text"} -> {"message_id"}
//   POST /api/chats/<id>/uploads?kind=image|file&name=N   raw bytes -> {"message_id"}
//   POST /api/actions                  {"chat_id","message_id","value"|"option"}
//   POST /api/settings                 {"cardkit":bool}: whether the app holds
//                                      the CardKit permission
//   GET  /api/resources/<key>          stored bytes (images inline, other files
//                                      as attachments)
//
// Only requests whose Host names a loopback address are served, so another
// site in the same browser cannot reach the page through DNS rebinding.
// Uploads over 30 MB are refused with Feishu's error (code 234006).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "feishusim/sim.h"
#include "support/result.h"

namespace feishusim {

// The members a person can speak as in the playground; each has the open id
// "ou_pg_" + name, the first stands for the person at the keyboard.
inline constexpr const char* kPlaygroundMembers[] = {"me", "alice", "bob"};

struct PlaygroundOptions {
  std::string host = "127.0.0.1"; // must be a loopback address
  std::uint16_t port = 0;         // 0 = any free port
  // Folder with index.html, app.js and style.css; empty: the one in the source tree.
  std::string webDir;
  // Added as header "token" to every event, for a bot configured with a
  // verification token.
  std::string verificationToken;
  // Callback mode: events are POSTed to this loopback URL (encrypted with
  // encryptKey when it is set) instead of being pushed over the long
  // connection; a card action's answer is the response body.
  std::string callbackUrl;
  std::string encryptKey;
  std::string botName = "feishu-bot";
  // Whether the app may read all group messages, so that a member's text in
  // a group reaches the bot without a mention; set on the simulator at start.
  bool groupMessages = true;
  // Called (without a playground lock) for each message the person sends:
  // chat id and text, for a host that prints them.
  std::function<void(const std::string& chatId, const std::string& text)> onUserMessage;
};

// A chat member's message as the playground keeps it.
struct PlaygroundMessage {
  std::string id;
  std::string chatId;
  bool fromBot = false;
  std::string senderName;
  std::int64_t timeMs = 0; // milliseconds since the Unix epoch
  std::string msgType;
  std::string content; // Feishu's content JSON text
  bool deleted = false;
  std::uint64_t revision = 0; // grows with every change across the playground
  std::string event;          // a member's message: the Feishu event the bot was given
  std::vector<std::string> envelopes; // host envelopes it caused, one line each, oldest first
};

class Playground {
public:
  // The simulator must outlive the playground; forward its Options::onMessage
  // to onMessage() before starting it.
  explicit Playground(Simulator& sim);
  ~Playground(); // stops
  Playground(const Playground&) = delete;
  Playground& operator=(const Playground&) = delete;

  support::Status start(PlaygroundOptions options = {});
  // Closes the page's connections and joins the server and action threads.
  void stop();
  std::string url() const; // "http://127.0.0.1:PORT/"; empty when not running

  void onMessage(const MessageChange& change);
  // Forward the simulator's Options::onCard here: a message that carries a
  // card entity shows the entity as it changes.
  void onCard(const CardChange& change);

  // The person's actions, as the page performs them.
  // A new chat the bot is in; in a group, botAdmin makes the bot its
  // administrator, so that it may recall members' messages there.
  support::Result<std::string> createChat(const std::string& name, const std::string& type,
                                          bool botAdmin = false);
  // The app's permission to read all group messages, on the simulator.
  void setGroupMessages(bool granted);
  // A text from a chat member: member is one of kPlaygroundMembers, or empty
  // for the first of them.
  // Notes a host envelope that a message caused (its perception, the send
  // that posted a bot message), shown in that message's inspector. Lines for
  // a message the playground does not know are dropped; at most 50 are kept.
  void noteEnvelope(const std::string& messageId, const std::string& line);

  support::Result<std::string> say(const std::string& chatId, const std::string& text,
                                   const std::string& member = "");
  support::Result<std::string> attach(const std::string& chatId, bool image,
                                      const std::string& fileName, std::string bytes,
                                      const std::string& contentType);
  // Queues a card action; the card carried back replaces the message's card.
  support::Status act(const std::string& chatId, const std::string& messageId,
                      const std::string& actionJson);

  std::vector<PlaygroundMessage> messages(const std::string& chatId) const;

  struct Impl; // defined in playground.cpp, where the connections use it too

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace feishusim
