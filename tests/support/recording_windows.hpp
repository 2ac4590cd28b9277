// A Windows of the desktop shell that records each call, for tests of the handlers.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/main/windows.hpp"

namespace ondrix::testing {

class RecordingWindows : public main::Windows {
 public:
  struct Call {
    std::string what;  // "show", "hide", "exit <code>"
    friend bool operator==(const Call&, const Call&) = default;
  };
  void show_main() override { add({"show"}); }
  void hide_main() override { add({"hide"}); }
  void exit(int code) override { add({"exit " + std::to_string(code)}); }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.what);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  void add(Call c) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// The windows' side of the emitter, recording "<label or *> <event> <payload>" lines.
class RecordingWindowEvents : public events::WindowEvents {
 public:
  void to_all(const std::string& event, const std::string& payload) override { add("* " + event + " " + payload); }
  void to_window(const std::string& label, const std::string& event, const std::string& payload) override {
    add(label + " " + event + " " + payload);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace ondrix::testing
