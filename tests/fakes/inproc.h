#pragma once
// Runs a real SDK session in this process against a FakeHost over two pipes.

#include <fcntl.h>
#include <memory>
#include <thread>
#include <unistd.h>

#include "host.h"
#include "sdk/sdk.h"

namespace fakes {

// A plugin with only the base role: enough to serve a session.
class BarePlugin : public sdk::Plugin {
public:
  std::string pluginId() override { return "bare"; }
  support::Status onLoad(const sdk::Context&, const boost::json::object&) override {
    return support::ok();
  }
  support::Status onUnload(const sdk::Context&) override { return support::ok(); }
};

class InProcessSession {
public:
  // setup runs before serving (setCapsWanted, handing the SDK to the plugin...).
  explicit InProcessSession(std::shared_ptr<sdk::Plugin> plugin,
                            std::function<void(sdk::Sdk&)> setup = {}) {
    int toPlugin[2], fromPlugin[2];
    if (pipe2(toPlugin, O_CLOEXEC) != 0 || pipe2(fromPlugin, O_CLOEXEC) != 0)
      std::abort();
    host_ = std::make_unique<devhost::FakeHost>(fromPlugin[0], toPlugin[1]);
    sdk_ = std::make_unique<sdk::Sdk>(std::move(plugin));
    if (setup)
      setup(*sdk_);
    auto stream = std::make_shared<support::FdStream>(toPlugin[0], fromPlugin[1], true);
    auto [ctx, stop] = sdk::Context::background().withCancel();
    stopServing_ = stop;
    server_ = std::thread([this, stream, ctx = ctx] { result_ = sdk_->serveRw(ctx, stream); });
  }

  ~InProcessSession() { (void)finish(); }

  devhost::FakeHost& host() { return *host_; }
  sdk::Sdk& sdk() { return *sdk_; }

  // Waits for the handshake to be answered.
  bool handshaken() {
    return host_->waitForRequests("system.hello", 1, std::chrono::seconds(10)) &&
           host_->waitUntil([&] { return !sdk_->capsGranted().empty() || host_->readerEnded(); },
                            std::chrono::seconds(10));
  }

  // Ends the plugin's input, waits for serveRw to return, and gives its result.
  support::Status finish() {
    if (server_.joinable()) {
      host_->closeToPlugin();
      server_.join();
    }
    return result_;
  }

  // Ends the context serveRw was given (as the process entry does on a stop
  // signal), waits for serveRw to return, and gives its result; the host
  // keeps the plugin's input open.
  support::Status stopServing() {
    stopServing_();
    if (server_.joinable())
      server_.join();
    return result_;
  }

private:
  std::unique_ptr<devhost::FakeHost> host_;
  std::unique_ptr<sdk::Sdk> sdk_;
  std::thread server_;
  support::Canceler stopServing_;
  support::Status result_;
};

} // namespace fakes
