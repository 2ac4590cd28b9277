// A Windows of the desktop shell that records each call, for tests of the handlers.
#pragma once

#include <string>
#include <vector>

#include "apps/desktop/manager/events.hpp"
#include "apps/desktop/main/windows.hpp"
#include "tests/support/recorded.hpp"

namespace ondrix::testing {

struct WindowCall {
  std::string what;  // "show", "hide", "exit <code>"
  friend bool operator==(const WindowCall&, const WindowCall&) = default;
};

class RecordingWindows : public main::Windows, public Recorded<WindowCall> {
 public:
  using Call = WindowCall;
  void show_main() override { add({"show"}); }
  void hide_main() override { add({"hide"}); }
  void exit(int code) override { add({"exit " + std::to_string(code)}); }

  std::vector<Call> calls() const { return all(); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.what);
    return out;
  }
};

// The windows' side of the emitter, recording "<label or *> <event> <payload>" lines.
class RecordingWindowEvents : public events::WindowEvents, public Recorded<std::string> {
 public:
  void to_all(const std::string& event, const std::string& payload) override { add("* " + event + " " + payload); }
  void to_window(const std::string& label, const std::string& event, const std::string& payload) override {
    add(label + " " + event + " " + payload);
  }
  std::vector<std::string> lines() const { return all(); }
};

}  // namespace ondrix::testing
