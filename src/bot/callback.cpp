// Callback mode: the HTTP endpoint Feishu posts events to, and its health
// check. Every request reads a fresh snapshot of the configuration and the
// started flag; only the listening address and the two paths are fixed when
// the server starts.

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "bot/plugin.h"
#include "intake/verify.h"
#include "support/net.h"
#include "support/sleep.h"

namespace bot {

namespace {

bj::object errorBody(std::string text) { return bj::object{{"error", std::move(text)}}; }

// Why an event path cannot be served, or "" when it can. The health path
// must stay reachable, so the two may not coincide.
std::string eventPathProblem(const RuntimeConfig& cfg) {
  if (cfg.eventPath.empty() || cfg.eventPath.front() != '/')
    return "event path must begin with \"/\"";
  if (cfg.eventPath == cfg.healthPath)
    return "event path must differ from the health path \"" + cfg.healthPath + "\"";
  return "";
}

// Why the endpoint would be an open door, or "" when it is not. Reachable
// from other machines and with neither key set, anyone who finds the port
// could post a message as a member or a card action that rebinds a chat.
std::string exposureProblem(const RuntimeConfig& cfg) {
  if (support::isLoopbackHost(cfg.listenHost) || !cfg.verificationToken.empty() ||
      !cfg.encryptKey.empty())
    return "";
  return fmt::format("listen_host \"{}\" is not a loopback address and neither verification_token "
                     "nor encrypt_key is set: set either (both for encrypted events) or listen on "
                     "127.0.0.1 behind a proxy",
                     cfg.listenHost);
}

} // namespace

void Plugin::startCallbackServer(const Context& ctx, const RuntimeConfig& cfg) {
  if (auto problem = eventPathProblem(cfg); !problem.empty()) {
    log_.error("feishu.callback.invalid_event_path",
               {{"event_path", cfg.eventPath}, {"err", problem}});
    return;
  }
  if (auto problem = exposureProblem(cfg); !problem.empty()) {
    log_.error("feishu.callback.unprotected", {{"listen_host", cfg.listenHost}, {"err", problem}});
    return;
  }
  const std::string addr = fmt::format("{}:{}", cfg.listenHost, cfg.listenPort);
  log_.info("feishu.callback.starting", {{"addr", addr}, {"event_path", cfg.eventPath}});
  if (cfg.listenPort < 0 || cfg.listenPort > 65535) {
    log_.error("feishu.callback.server_error",
               {{"err", fmt::format("listen tcp {}: invalid port", addr)}});
    return;
  }

  intake::CallbackServerOptions opts;
  opts.host = cfg.listenHost;
  opts.port = static_cast<std::uint16_t>(cfg.listenPort);
  opts.maxConnections = static_cast<std::size_t>(cfg.callbackMaxConnections);
  opts.onFault = [this](const std::string& what) {
    log_.error("feishu.callback.connection_panic", {{"err", what}});
  };
  intake::CallbackRoutes routes{
      cfg.healthPath, [this](const intake::HttpRequest& r) { return handleHealth(r); },
      cfg.eventPath, [this](const intake::HttpRequest& r) { return handleEvent(r); }};

  // A server that failed while serving (it stopped accepting for good, or
  // an exception escaped it) is started again on the same address, after a
  // pause that doubles from 1 s up to 30 s, so the bot is never left deaf.
  // Without an endpoint at the first start the perception run goes on; the
  // failure shows only in the log line.
  std::chrono::seconds pause{1};
  for (bool first = true;; first = false) {
    bool listened = false;
    support::Status st;
    try {
      intake::CallbackServer server(opts, routes);
      st = server.listen();
      if (st) {
        listened = true;
        st = server.serve(ctx);
      }
    } catch (const std::exception& e) {
      st = support::fail(std::string("callback server crashed: ") + e.what());
    } catch (...) {
      st = support::fail("callback server crashed: unknown exception");
    }
    if (st || ctx.done())
      return;
    log_.error("feishu.callback.server_error", {{"err", st.error()}});
    if (first && !listened)
      return;
    if (!support::sleepFor(ctx, pause))
      return;
    pause = std::min(pause * 2, std::chrono::seconds(30));
    log_.info("feishu.callback.restarting", {{"addr", addr}});
  }
}

intake::HttpResponse Plugin::handleHealth(const intake::HttpRequest&) {
  auto snap = snapshot();
  return intake::writeJson(200, bj::object{{"ok", true},
                                           {"platform", kPlatformName},
                                           {"started", snap.started},
                                           {"mode", snap.cfg.receiveMode},
                                           {"event_path", snap.cfg.eventPath}});
}

intake::HttpResponse Plugin::handleEvent(const intake::HttpRequest& req) {
  if (req.method != "POST")
    return intake::writeJson(405, errorBody("POST required"));
  auto snap = snapshot();
  if (!snap.started)
    return intake::writeJson(503, errorBody("feishu plugin not started"));
  if (!req.body)
    return intake::writeJson(400, errorBody(req.body.error().message));

  auto body = intake::runIntakeSteps(*req.body, snap.cfg.encryptKey, snap.cfg.verificationToken,
                                     intake::Transport::Callback);
  if (!body) {
    unsigned status = body.error().kind == intake::Failure::TokenMismatch ? 401 : 400;
    return intake::writeJson(status, errorBody(body.error().error.message));
  }
  if (auto challenge = intake::challengeValue(*body); !challenge.empty()) {
    log_.info("feishu.callback.challenge");
    return intake::writeJson(200, bj::object{{"challenge", challenge}});
  }
  // Commands, routing and media downloads all run before Feishu gets its
  // answer, under the request's context.
  auto handled = dispatchEvent(req.ctx, std::move(*body));
  if (!handled)
    return intake::writeJson(500, errorBody(handled.error().message));
  // A card action's new card is this request's answer, so Feishu redraws
  // the card; it never passes through state shared with other requests.
  if (!handled->empty())
    return intake::HttpResponse{200, std::move(*handled)};
  return intake::writeJson(200, bj::object{{"ok", true}});
}

} // namespace bot
