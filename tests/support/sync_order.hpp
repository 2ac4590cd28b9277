// The order in which a child program syncs, renames and removes its files, recorded by
// the LD_PRELOAD library of sync_order_shim.cpp (the CMake target ondrix_sync_order;
// ondrix_use_sync_order(<test>) gives a test ONDRIX_SYNC_ORDER_LIB, its path).
//
//   testing::SyncOrder order(box / "sync.log");
//   { testing::SyncOrder::Scope preload(order); Fetch run(...); run.wait(...); }
//   const auto events = order.events();
//   EXPECT_LT(order_of(events, "fdatasync", part), order_of(events, "rename", part));
//
// Scope puts LD_PRELOAD and ONDRIX_SYNC_ORDER_LOG into this process's environment while it
// lives, for the children started meanwhile (this process itself is not interposed);
// env() gives the same two entries for a child started with its own environment.
//
// Threads: one owner thread; Scope changes the process environment.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ondrix::testing {

struct SyncEvent {
  std::string op;    // fsync, fdatasync, rename, link, unlink (remove counts as unlink)
  std::string path;  // the synced file, the name moved, linked or removed
  std::string to;    // the new name of a rename or link; empty otherwise
  friend bool operator==(const SyncEvent&, const SyncEvent&) = default;
};

class SyncOrder {
 public:
  explicit SyncOrder(std::filesystem::path log) : log_(std::move(log)) {
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }

  static std::string library() { return ONDRIX_SYNC_ORDER_LIB; }
  const std::filesystem::path& log() const { return log_; }

  // "LD_PRELOAD=...", "ONDRIX_SYNC_ORDER_LOG=..." for a child's envp.
  std::vector<std::string> env() const {
    return {"LD_PRELOAD=" + library(), "ONDRIX_SYNC_ORDER_LOG=" + log_.string()};
  }

  // The successful calls so far, in order.
  std::vector<SyncEvent> events() const {
    std::vector<SyncEvent> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      SyncEvent e;
      std::getline(fields, e.op, '\t');
      std::getline(fields, e.path, '\t');
      std::getline(fields, e.to, '\t');
      out.push_back(std::move(e));
    }
    return out;
  }

  class Scope {
   public:
    explicit Scope(const SyncOrder& order) {
      save("LD_PRELOAD", preload_);
      save("ONDRIX_SYNC_ORDER_LOG", log_);
      save("ASAN_OPTIONS", asan_);
      ::setenv("LD_PRELOAD", library().c_str(), 1);
      ::setenv("ONDRIX_SYNC_ORDER_LOG", order.log().c_str(), 1);
      // A sanitized child wants its runtime first among the loaded libraries.
      const std::string asan = (asan_ ? *asan_ + ":" : std::string()) + "verify_asan_link_order=0";
      ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
    }
    ~Scope() {
      restore("LD_PRELOAD", preload_);
      restore("ONDRIX_SYNC_ORDER_LOG", log_);
      restore("ASAN_OPTIONS", asan_);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    static void save(const char* name, std::optional<std::string>& to) {
      if (const char* v = std::getenv(name)) to = v;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
    std::optional<std::string> preload_;
    std::optional<std::string> log_;
    std::optional<std::string> asan_;
  };

 private:
  std::filesystem::path log_;
};

// The index of the first event `op` on `path` (its first or, for rename and link, either
// name) at or after `from`; nullopt when there is none.
inline std::optional<std::size_t> order_of(const std::vector<SyncEvent>& events, const std::string& op,
                                           const std::filesystem::path& path, std::size_t from = 0) {
  for (std::size_t i = from; i < events.size(); ++i) {
    if (events[i].op == op && (events[i].path == path.string() || events[i].to == path.string())) return i;
  }
  return std::nullopt;
}

}  // namespace ondrix::testing
