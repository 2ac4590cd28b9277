/*
 * Connects the update code to the running program by forwarding each Host call to the objects and
 * functions in ProgramParts. The updater is built on first use and then shared. The manager,
 * settings and pending pointers are used without a test and must be set, while an empty emit,
 * notify or exit function makes its call do nothing.
 */
#include "apps/desktop/update/program_host.hpp"

#include <iostream>
#include <mutex>

#include "runtime/timer.hpp"

namespace ondrix::update {

namespace {

class ProgramHost : public Host {
 public:
  explicit ProgramHost(ProgramParts parts) : parts_(std::move(parts)) {}

  Pending& pending() override { return *parts_.pending; }

  Result<std::shared_ptr<Updater>, std::string> updater() override {
    // Held while building, so two callers cannot make two updaters. A failure is not stored, and
    // the next call tries again. report() takes the same non-recursive mutex and must not be
    // called from here.
    std::lock_guard lock(mutex_);
    if (updater_) return updater_;
    auto made = make_updater(parts_.executor, parts_.config ? *parts_.config : built_in_config());
    if (!made) return Err{made.error()};
    updater_ = *made;
    return updater_;
  }

  asio::awaitable<void> sleep(std::chrono::seconds duration) override { co_await runtime::sleep(duration); }

  void emit(const std::string& event, const std::string& payload) override {
    if (parts_.emit) parts_.emit(event, payload);
  }
  void notify(const std::string& title, const std::string& body) override {
    if (parts_.notify) parts_.notify(title, body);
  }
  bool auto_update_enabled() override { return parts_.settings->get().auto_update; }
  bool downloads_busy() override { return parts_.manager->running_count() > 0 || parts_.manager->queue_on(); }

  asio::awaitable<void> shutdown_downloads() override {
    if (parts_.shutdown_downloads) {
      co_await parts_.shutdown_downloads();
      co_return;
    }
    parts_.manager->stop_all();
    // Ends early once nothing runs; after 30 x 100 ms = 3 s the list is saved even if a download
    // is still running.
    for (int i = 0; i < 30 && parts_.manager->running_count() > 0; ++i) {
      auto waiting = runtime::sleep(std::chrono::milliseconds(100));
      co_await std::move(waiting);
    }
    co_await parts_.manager->flush();
  }

  void report(const std::string& line) override {
    std::lock_guard lock(mutex_);
    std::cerr << line << '\n' << std::flush;
  }
  void exit_program(int code) override {
    if (parts_.exit) parts_.exit(code);
  }

 private:
  ProgramParts parts_;
  std::mutex mutex_;
  std::shared_ptr<Updater> updater_;
};

}  // namespace

std::shared_ptr<Host> make_program_host(ProgramParts parts) { return std::make_shared<ProgramHost>(std::move(parts)); }

}  // namespace ondrix::update
