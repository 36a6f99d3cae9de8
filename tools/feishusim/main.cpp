// feishu-sim: serves the simulated Feishu Open Platform API on a loopback
// address until SIGINT/SIGTERM (or end of stdin with --exit-on-stdin-eof),
// printing its address (and with --print-ws-url the long-connection URL) and
// then one line per request.

#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "feishusim/sim.h"

namespace {

constexpr const char* kUsage =
    "usage: feishu-sim [--port N] [--host 127.0.0.1] [--exit-on-stdin-eof] [--print-ws-url]\n"
    "  --port N              port to listen on (default 0: any free port)\n"
    "  --host ADDR           loopback address to listen on (default 127.0.0.1)\n"
    "  --exit-on-stdin-eof   stop when standard input reaches end of file\n"
    "  --print-ws-url        also print the long-connection WebSocket URL\n";

// For an answered request the view points into buf, so buf must outlive its use and stay
// unchanged; the other results are literals.
std::string_view outcomeText(const feishusim::Outcome& o, std::string& buf) {
  switch (o.kind) {
  case feishusim::Outcome::Kind::Hanging:
    return "hanging";
  case feishusim::Outcome::Kind::Closed:
    return "closed without answer";
  case feishusim::Outcome::Kind::Answered:
    break;
  }
  buf = std::to_string(o.status);
  return buf;
}

// Returns the exit status: 2 for bad arguments, 1 when setup fails, 0 after a normal stop or
// --help.
int run(int argc, char** argv) {
  feishusim::Options options;
  bool exitOnEof = false;
  bool printWsUrl = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // An option that needs a value but comes last does not match here and ends up as an unexpected
    // argument.
    if (arg == "--port" && i + 1 < argc) {
      std::string_view v = argv[++i];
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      // Requires the whole text to be a number that fits a port: "80x" stops early, "-1" does not
      // parse as unsigned, and "70000" parses but is above 65535.
      if (ec != std::errc() || end != v.data() + v.size() || port > 65535) {
        std::fprintf(stderr, "feishu-sim: invalid port %s\n", argv[i]);
        return 2;
      }
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--host" && i + 1 < argc) {
      options.host = argv[++i];
    } else if (arg == "--exit-on-stdin-eof") {
      exitOnEof = true;
    } else if (arg == "--print-ws-url") {
      printWsUrl = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "feishu-sim: unexpected argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }

  // Block the stop signals in every thread (the server threads inherit this
  // mask) and take them from a signalfd in the main loop instead.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Has to happen before sim.start(), since threads take over the mask of the thread that creates
  // them. A signal left unblocked anywhere could end the process instead of reaching the signalfd.
  if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
    std::fprintf(stderr, "feishu-sim: cannot block signals\n");
    return 1;
  }
  int sigfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigfd < 0) {
    std::fprintf(stderr, "feishu-sim: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  // Keeps output lines whole when requests are reported from several threads. It is declared
  // before sim, so it is destroyed after it and the callback's reference stays valid that long.
  std::mutex out;
  options.onRequest = [&out](const feishusim::Request& r, const feishusim::Outcome& o) {
    std::string buf;
    std::string_view what = outcomeText(o, buf);
    std::lock_guard lock(out);
    // The precision is passed because a string_view need not end in a null character.
    std::printf("%s %s -> %.*s (%s)\n", r.method.c_str(), r.target.c_str(),
                static_cast<int>(what.size()), what.data(), r.route.c_str());
    std::fflush(stdout);
  };

  feishusim::Simulator sim;
  {
    // Held so that no request line can come before the address line.
    std::lock_guard lock(out);
    if (auto st = sim.start(options); !st) {
      std::fprintf(stderr, "feishu-sim: %s\n", st.error().message.c_str());
      return 1;
    }
    std::printf("feishu-sim listening on %s\n", sim.baseUrl().c_str());
    if (printWsUrl)
      std::printf("feishu-sim long connection at %s\n", sim.wsUrl().c_str());
    // Flushed so that a program reading the address through a pipe gets it right away.
    std::fflush(stdout);
  }

  pollfd fds[2] = {{sigfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  // With a count of 1, poll() ignores the stdin entry, and input is left unread.
  nfds_t count = exitOnEof ? 2 : 1;
  for (bool done = false; !done;) {
    // Waits without a time limit; an interrupted call is simply repeated.
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR)
        continue;
      std::fprintf(stderr, "feishu-sim: poll: %s\n", std::strerror(errno));
      break;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      (void)!read(sigfd, &info, sizeof info);
      done = true;
    }
    // Tests for any event, not just POLLIN, because a closed pipe may report only a hang-up; the
    // read then returns 0.
    if (count == 2 && fds[1].revents != 0) {
      char buf[4096];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      // Interrupted or would-block reads do not count as the end of input; other errors do.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
        done = true; // input is discarded; only its end matters
    }
  }
  sim.stop();
  close(sigfd);
  return 0;
}

} // namespace

// Catching here makes sure the stack is unwound, so that sim is destroyed before the message is
// printed and the process exits with 1.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "feishu-sim: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "feishu-sim: unknown failure\n");
  }
  return 1;
}
