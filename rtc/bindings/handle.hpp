#pragma once
// Typed handles on native engine objects.
//
// `SharedHandle<T>`: shared ownership (a reference-counted pointer; clone and
// release from any thread). `OwnedHandle<T>`: sole ownership. Either may be
// empty, and using an empty one is a programming error that ends the process
// with "called deref on a null SharedPtr<T>" (or UniquePtr<T>), where T is
// the native type's name.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/check.hpp"

namespace tavix::rtc {

// Ends the process with `message` (after the fatal sink has logged it).
[[noreturn]] void fatal(std::string_view message);

template <class T>
class SharedHandle {
 public:
  SharedHandle() = default;
  explicit SharedHandle(std::shared_ptr<T> object) : object_(std::move(object)) {}

  T* get() const { return object_.get(); }
  bool empty() const { return object_ == nullptr; }
  T& deref() const {
    if (!object_) fatal(std::string("called deref on a null SharedPtr<") + T::kTypeName + ">");
    return *object_;
  }
  SharedHandle clone() const { return SharedHandle(object_); }
  void release() { object_.reset(); }
  const std::shared_ptr<T>& shared() const { return object_; }
  // Gives the reference up to a native operation that takes it.
  std::shared_ptr<T> take() { return std::move(object_); }

 private:
  std::shared_ptr<T> object_;
};

template <class T>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(std::unique_ptr<T> object) : object_(std::move(object)) {}
  static OwnedHandle from_raw(T* object) { return OwnedHandle(std::unique_ptr<T>(object)); }

  T* get() const { return object_.get(); }
  bool empty() const { return object_ == nullptr; }
  T& deref() const {
    if (!object_) fatal(std::string("called deref on a null UniquePtr<") + T::kTypeName + ">");
    return *object_;
  }
  // Hands the object to a native operation that consumes it.
  std::unique_ptr<T> take() {
    if (!object_) fatal(std::string("called deref on a null UniquePtr<") + T::kTypeName + ">");
    return std::move(object_);
  }

 private:
  std::unique_ptr<T> object_;
};

}  // namespace tavix::rtc
