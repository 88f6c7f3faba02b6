#pragma once
// The cipher of a frame or data-packet cryptor. Only AES-GCM is implemented;
// with AES-CBC the cipher step fails for every frame and packet. The native
// bridge carries it as a number, turned to and from the value here only.

#include <cstdint>

namespace tavix::e2ee {

enum class EncryptionAlgorithm : uint32_t { AesGcm = 0, AesCbc = 1 };

// 1 is AES-CBC; every other value AES-GCM.
constexpr EncryptionAlgorithm algorithm_from_value(uint32_t value) {
  return value == 1 ? EncryptionAlgorithm::AesCbc : EncryptionAlgorithm::AesGcm;
}

constexpr uint32_t algorithm_value(EncryptionAlgorithm algorithm) { return static_cast<uint32_t>(algorithm); }

}  // namespace tavix::e2ee
