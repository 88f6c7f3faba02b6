#include "services/updater/installer_guard.hpp"

#include <cstdint>
#include <cstdio>

namespace tavix::updater {
namespace {

std::uint16_t le16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

Result<GuardVerdict> installer_guard(std::string_view bytes) {
  auto refuse = [](std::string_view reason) { return fail(std::string(kIncompatiblePrefix) + std::string(reason)); };
  // ELF64 header: magic, class (2 = 64-bit) at 4, data (1 = little-endian) at
  // 5, type at 16 (2 = executable, 3 = position-independent executable),
  // machine at 18 (62 = x86-64). The whole header is 64 bytes.
  if (bytes.size() < 64 || bytes.substr(0, 4) != std::string_view("\x7f"
                                                                  "ELF",
                                                                  4))
    return refuse("update archive is not a Linux executable");
  if (bytes[4] != 2 || bytes[5] != 1) return refuse("update archive is not a 64-bit little-endian executable");
  std::uint16_t type = le16(bytes, 16);
  if (type != 2 && type != 3) return refuse("update archive is not a Linux executable");
  std::uint16_t machine = le16(bytes, 18);
  if (machine != 62) return refuse("update archive is not built for x86-64");
  char line[160];
  std::snprintf(line, sizeof line,
                "updater: installer guard accepted update; running=x86_64 installer_elf_machine=0x%04x", machine);
  return GuardVerdict{line};
}

}  // namespace tavix::updater
