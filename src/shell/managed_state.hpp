#pragma once
// Managed state: long-lived objects registered once under their type and
// looked up by type from any thread. Registering a type twice is a
// programming error and stops the process.

#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

namespace tavix::shell {

std::string type_display_name(const std::type_info& type);
[[noreturn]] void already_managed(const std::type_info& type);

class ManagedState {
 public:
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    auto [it, inserted] = items_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
    (void)it;
    if (!inserted) already_managed(typeid(T));
  }

  // The object, or null when the type was never registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  template <class T>
  bool has() const {
    return get<T>() != nullptr;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};

}  // namespace tavix::shell
