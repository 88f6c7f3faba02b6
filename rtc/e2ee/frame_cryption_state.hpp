#pragma once
// What a frame cryptor last made of a frame, reported to its observer when
// it changes. The native bridge hands the observer the state's number.

#include <cstdint>

namespace tavix::e2ee {

enum class FrameCryptionState : uint32_t {
  New = 0,
  Ok = 1,
  EncryptionFailed = 2,
  DecryptionFailed = 3,
  MissingKey = 4,
  KeyRatcheted = 5,
  InternalError = 6,
};

}  // namespace tavix::e2ee
