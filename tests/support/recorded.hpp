// What a fake records from any thread, read back as a copy so a test never races it.
#pragma once

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace ondrix::testing {

template <class T>
class Recorded {
 public:
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Only for records with a name.
  std::vector<T> named(std::string_view name) const {
    std::vector<T> out;
    for (auto& e : all())
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
  }

 protected:
  void add(T item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> items_;
};

}  // namespace ondrix::testing
