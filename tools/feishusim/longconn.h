#pragma once
// Server side of the simulated long connection: the WebSocket sessions that
// the HTTP router hands over after an upgrade request, what they receive, and
// the frames pushed to them. Internal to the simulator library.
//
// Locking: the hub's mutex guards its records and the list of open sessions.
// Sessions run on their socket's strand and only take the hub's mutex briefly;
// nothing is called back with it held. A session's last reference may be
// dropped on any thread, so no hub method drops one while holding the mutex.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "feishusim/sim.h"
#include "support/result.h"

namespace feishusim::longconn {

class Session;

class Hub {
public:
  using Clock = std::chrono::steady_clock;

  Hub();
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Takes over a connection whose upgrade request the router accepted and
  // answers the handshake. Called on the socket's strand. The connection is
  // registered (and can be pushed to) before the handshake answer is written;
  // pushes wait in its queue until the handshake is done.
  void accept(boost::asio::ip::tcp::socket socket,
              boost::beast::http::request<boost::beast::http::string_body> request);

  void setPongConfig(std::optional<std::string> json);
  void setAnswerPings(bool answer);
  support::Result<std::vector<std::uint64_t>>
  pushEvent(const std::string& messageId, const std::string& payload, const EventPush& opts);
  support::Status pushFrame(const OutFrame& frame);
  support::Status pushRaw(std::string bytes, bool binary);
  void dropConnections();
  support::Status closeNewest(std::uint16_t code);
  // Forgets the open sessions without touching them: they are about to be
  // destroyed together with the server's io_context.
  void detachAll();

  std::vector<ReceivedFrame> received() const;
  std::vector<ReceivedFrame> acks() const;
  std::vector<ReceivedFrame> pings() const;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> pushes() const;
  std::vector<WsConnection> connections() const;
  std::size_t connectionCount() const;
  bool waitForAcks(std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForPings(std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForConnections(std::size_t n, std::chrono::milliseconds timeout) const;
  bool waitForReceived(const std::function<bool(const ReceivedFrame&)>& pred, std::size_t n,
                       std::chrono::milliseconds timeout) const;
  void clear();

  // Called by sessions.
  void closed(int id);
  // Records a message; returns the encoded pong when it was a ping.
  std::optional<std::string> receivedMessage(int connection, std::string bytes, bool binary);

private:
  std::shared_ptr<Session> newestLocked();
  // Runs f(session) with the newest open connection under the lock, so that
  // concurrent pushes reach the wire in the order they were made; fails when
  // no connection is open.
  template <class F>
  support::Status withNewest(F f);
  void markClosedLocked(int id);
  template <class Pred>
  bool waitUntil(std::chrono::milliseconds timeout, Pred pred) const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<std::string> pongConfig_;
  bool answerPings_ = true;
  std::uint64_t nextSeq_ = 1;
  std::uint64_t nextLog_ = 1;
  int nextConnection_ = 0;
  // Open sessions, oldest first.
  std::vector<std::pair<int, std::weak_ptr<Session>>> open_;

  // Records since the last clear().
  std::uint64_t generation_ = 0;
  std::vector<ReceivedFrame> frames_;
  std::size_t ackCount_ = 0;
  std::size_t pingCount_ = 0;
  std::vector<std::pair<std::uint64_t, Clock::time_point>> pushes_;
  int firstRecorded_ = 0; // id of conns_[0]
  std::vector<WsConnection> conns_;
};

} // namespace feishusim::longconn
