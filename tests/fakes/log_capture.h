/*
 * Installs a log sink that appends to a locked vector, from which tests read copies while other
 * threads may still be logging.
 */
#pragma once
// Captures log lines for the lifetime of the object.

#include <mutex>
#include <string>
#include <vector>

#include "support/log.h"

namespace fakes {

class LogCapture {
public:
  LogCapture() {
    support::log::setSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a bare this, so it is removed here, before the members it uses are destroyed.
  ~LogCapture() { support::log::resetSink(); }

  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Lines whose message is msg.
  std::vector<std::string> withMessage(const std::string& msg) {
    std::vector<std::string> out;
    // lines() takes mu_ itself, so holding the lock here would deadlock.
    for (auto& l : lines())
      if (l.find(" " + msg + " ") != std::string::npos || l.find("msg=" + msg + " ") != std::string::npos ||
          l.ends_with(" " + msg + "\n") || l.ends_with("msg=" + msg + "\n"))
        out.push_back(l);
    return out;
  }

private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

} // namespace fakes
