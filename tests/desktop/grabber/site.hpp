// A fixed loopback web site for the grabber's tests: one scripted server that answers by
// Host and target, so several host names (localhost, www.localhost, sub.localhost) are
// several sites on one port; and an event sink that records what the grab reports.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/manager/events.hpp"
#include "base/json.hpp"
#include "tests/support/test_server.hpp"

namespace ondrix::grabber::test {

struct Answer {
  Answer(int s = 200, std::string t = "text/html", std::string b = {}, std::string l = {})
      : status(s), type(std::move(t)), body(std::move(b)), location(std::move(l)) {}
  int status;
  std::string type;  // "" sends no Content-Type
  std::string body;
  std::string location;  // with a 3xx status
};

class Site {
 public:
  explicit Site(ondrix::testing::ServerOptions options = {}) : server_(options) {}

  // `target` is the request target as sent ("/p?x=1"); every host of one target shares
  // one registration of its path.
  void add(const std::string& host, const std::string& target, Answer answer) {
    const std::string path = target.substr(0, target.find('?'));
    {
      std::lock_guard lock(*mutex_);
      (*answers_)[{host, target}] = std::move(answer);
    }
    if (!paths_.insert({path, true}).second) return;
    ondrix::testing::Resource r;
    r.handler = [answers = answers_, mutex = mutex_](const ondrix::testing::Request& req) {
      std::string name = req.header("Host").value_or("");
      if (name.starts_with('[')) name = name.substr(0, name.find(']') + 1);
      else name = name.substr(0, name.find(':'));
      Answer a{404, "text/html", "<a href=/never-followed.html>missing</a>"};
      {
        std::lock_guard lock(*mutex);
        auto it = answers->find({name, req.target});
        if (it != answers->end()) a = it->second;
      }
      std::string reply = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
      if (!a.type.empty()) reply += "Content-Type: " + a.type + "\r\n";
      if (!a.location.empty()) reply += "Location: " + a.location + "\r\n";
      reply += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      return ondrix::testing::RawReply{std::move(reply), false, false};
    };
    server_.add(path, std::move(r));
  }
  // A resource answered the same for every host (faults: stalls, drips).
  void add_raw(const std::string& path, ondrix::testing::Resource r) { server_.add(path, std::move(r)); }
  // A resource that never answers: a request for it stays in flight until cancelled.
  void add_stall(const std::string& path) {
    ondrix::testing::Resource stall;
    stall.stall_head = true;
    add_raw(path, std::move(stall));
  }

  std::string url(const std::string& host, const std::string& target) const {
    return "http://" + host + ":" + std::to_string(server_.port()) + target;
  }
  std::uint16_t port() const { return server_.port(); }
  ondrix::testing::TestServer& server() { return server_; }

  // (host, target) of every request, in arrival order.
  std::vector<std::pair<std::string, std::string>> log() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : server_.requests()) {
      std::string name = r.header("Host").value_or("");
      if (name.starts_with('[')) name = name.substr(0, name.find(']') + 1);
      else name = name.substr(0, name.find(':'));
      out.emplace_back(name, r.target);
    }
    return out;
  }

 private:
  using Map = std::map<std::pair<std::string, std::string>, Answer>;
  std::shared_ptr<Map> answers_ = std::make_shared<Map>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
  std::map<std::string, bool> paths_;
  ondrix::testing::TestServer server_;
};

class RecordingSink : public manager::EventSink {
 public:
  void emit(std::string_view event, const std::string& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace ondrix::grabber::test
