// Shared state looked up by its type: one object per type, a later manage() of the same
// type replaces the earlier one. Needs no window system, so commands run headless.
//
// Threads: manage() and state() may be called from any thread at any time.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>

namespace ondrix::shell {

class Registry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::unique_lock lock(mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  // The same for a value whose type is given apart (it must be the object's own type).
  void manage(std::type_index type, std::shared_ptr<void> value) {
    std::unique_lock lock(mutex_);
    state_[type] = std::move(value);
  }
  // The object managed for T; nullptr when there is none.
  template <class T>
  std::shared_ptr<T> state() const {
    std::shared_lock lock(mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    return it == state_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

}  // namespace ondrix::shell
