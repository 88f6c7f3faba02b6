#include "remote_control/protocol/operation.hpp"

#include <openssl/evp.h>

#include <bit>
#include <cstring>
#include <functional>

#include "base/check.hpp"
#include "base/hash.hpp"
#include "base/random.hpp"

namespace tavix::remote_control::protocol {
namespace {

bool is_discrete(const RemoteControlMessage& m) {
  switch (m.kind) {
    case RemoteControlType::pointer: return m.action == RemoteControlAction::click;
    case RemoteControlType::key: return m.action == RemoteControlAction::down || m.action == RemoteControlAction::up;
    case RemoteControlType::wheel:
    case RemoteControlType::text: return true;
    default: return false;
  }
}

bool is_share_target(std::optional<RemoteControlTargetKind> kind) {
  return kind == RemoteControlTargetKind::window || kind == RemoteControlTargetKind::display;
}

class Encoder {
 public:
  void byte(std::uint8_t b) { out_.push_back(static_cast<char>(b)); }
  void u16(std::uint16_t v) { le(v, 2); }
  void u32(std::uint32_t v) { le(v, 4); }
  void u64(std::uint64_t v) { le(v, 8); }
  void flag(bool b) { byte(b ? 1 : 0); }
  void text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void f64(double d) { u64(std::bit_cast<std::uint64_t>(d)); }
  template <class T, class F>
  void optional(const std::optional<T>& v, F&& write) {
    flag(v.has_value());
    if (v) write(*v);
  }
  std::string take() { return std::move(out_); }

 private:
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::string out_;
};

std::uint8_t kind_code(RemoteControlType kind) {
  return kind == RemoteControlType::unknown ? 255 : static_cast<std::uint8_t>(static_cast<int>(kind) + 1);
}

std::uint8_t action_code(std::optional<RemoteControlAction> action) {
  if (!action) return 0;
  return *action == RemoteControlAction::unknown ? 255 : static_cast<std::uint8_t>(static_cast<int>(*action) + 1);
}

std::uint8_t target_kind_code(std::optional<RemoteControlTargetKind> kind) {
  if (!kind || *kind == RemoteControlTargetKind::window) return 1;
  return *kind == RemoteControlTargetKind::display ? 2 : 255;
}

struct Mixer {
  std::size_t h = key_hash_seed();
  void add(std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); }
  void add(std::string_view s) { add(std::hash<std::string_view>{}(s)); }
  void add(const std::optional<std::string>& s) {
    add(std::size_t{s.has_value()});
    if (s) add(std::string_view(*s));
  }
  void add(const std::optional<RemoteControlTargetKind>& k) { add(k ? static_cast<std::size_t>(*k) + 1 : 0); }
};

}  // namespace

std::size_t key_hash_seed() {
  static const std::size_t seed = [] {
    std::size_t s = 0;
    random_bytes(&s, sizeof s);
    return s;
  }();
  return seed;
}

std::optional<OperationEnvelope> operation_envelope(const RemoteControlMessage& m) {
  if (!is_discrete(m)) return std::nullopt;
  if (m.operation_fingerprint_version != kOperationFingerprintVersion) return std::nullopt;
  const bool untargeted = !m.target_kind && !m.share_instance_id;
  if (untargeted) {
    if (!m.controller_capabilities.empty() || !m.host_capabilities.empty()) return std::nullopt;
  } else if (!is_share_target(m.target_kind) || !m.share_instance_id || m.share_instance_id->empty()) {
    return std::nullopt;
  }
  if (!m.control_session_id || !m.input_id || !m.input_seq || !m.operation_fingerprint) return std::nullopt;
  return OperationEnvelope{.controller_id = m.controller_id,
                           .control_session_id = *m.control_session_id,
                           .input_id = *m.input_id,
                           .operation_fingerprint = *m.operation_fingerprint,
                           .share_instance_id = m.share_instance_id,
                           .input_seq = *m.input_seq,
                           .window_id = m.window_id,
                           .target_kind = m.target_kind};
}

std::string operation_fingerprint_encoding(const RemoteControlMessage& m, const OperationEnvelope& e) {
  Encoder enc;
  enc.byte(0x01);
  enc.byte(m.v);
  enc.byte(kind_code(m.kind));
  enc.byte(action_code(m.action));
  enc.text(m.target_user_id);
  enc.text(m.controller_id);
  enc.u32(m.window_id);
  enc.text(e.control_session_id);
  enc.text(e.input_id);
  enc.u64(e.input_seq);
  const auto f64 = [&](double d) { enc.f64(d); };
  const auto text = [&](const std::string& s) { enc.text(s); };
  enc.optional(m.x, f64);
  enc.optional(m.y, f64);
  enc.optional(m.button, [&](std::int16_t b) { enc.u16(static_cast<std::uint16_t>(b)); });
  enc.optional(m.buttons, [&](std::uint16_t b) { enc.u16(b); });
  enc.optional(m.key, text);
  enc.optional(m.code, text);
  enc.flag(m.repeat);
  enc.optional(m.location, [&](std::uint8_t l) { enc.byte(l); });
  enc.optional(m.text, text);
  enc.flag(m.modifiers.alt);
  enc.flag(m.modifiers.ctrl);
  enc.flag(m.modifiers.meta);
  enc.flag(m.modifiers.shift);
  if (m.kind == RemoteControlType::wheel) {
    enc.byte(0x03);
    enc.optional(m.delta_x, f64);
    enc.optional(m.delta_y, f64);
    enc.optional(m.delta_mode, [&](std::uint8_t d) { enc.byte(d); });
  }
  if (e.target_kind || e.share_instance_id) {
    enc.byte(0x02);
    enc.byte(target_kind_code(e.target_kind));
    enc.optional(e.share_instance_id, text);
  }
  return enc.take();
}

std::string operation_fingerprint(const RemoteControlMessage& m, const OperationEnvelope& e) {
  const std::string bytes = operation_fingerprint_encoding(m, e);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  TAVIX_CHECK(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) == 1);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

bool is_well_formed_fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

OperationKey operation_key(const OperationEnvelope& e) {
  return OperationKey{.controller_id = e.controller_id,
                      .control_session_id = e.control_session_id,
                      .input_id = e.input_id,
                      .share_instance_id = e.share_instance_id,
                      .input_seq = e.input_seq,
                      .window_id = e.window_id,
                      .target_kind = e.target_kind};
}

AdmissionSessionKey admission_session_key(const OperationEnvelope& e) {
  return AdmissionSessionKey{.controller_id = e.controller_id,
                             .control_session_id = e.control_session_id,
                             .share_instance_id = e.share_instance_id,
                             .window_id = e.window_id,
                             .target_kind = e.target_kind};
}

bool belongs_to_session(const OperationKey& k, const AdmissionSessionKey& s) {
  return k.controller_id == s.controller_id && k.control_session_id == s.control_session_id &&
         k.share_instance_id == s.share_instance_id && k.window_id == s.window_id && k.target_kind == s.target_kind;
}

namespace {
std::optional<GrantKey> grant_key_from(const std::string& controller, const std::optional<std::string>& share,
                                       std::uint32_t window, std::optional<RemoteControlTargetKind> kind) {
  if (!kind && !share) return GrantKey{controller, std::nullopt, window, std::nullopt};
  if (is_share_target(kind) && share && !share->empty()) return GrantKey{controller, share, window, kind};
  return std::nullopt;
}
}  // namespace

std::optional<GrantKey> grant_key(const RemoteControlMessage& m) {
  return grant_key_from(m.controller_id, m.share_instance_id, m.window_id, m.target_kind);
}

std::optional<GrantKey> grant_key_of(const OperationEnvelope& e) {
  return grant_key_from(e.controller_id, e.share_instance_id, e.window_id, e.target_kind);
}

std::size_t OperationKeyHash::operator()(const OperationKey& k) const noexcept {
  Mixer m;
  m.add(std::string_view(k.controller_id));
  m.add(std::string_view(k.control_session_id));
  m.add(std::string_view(k.input_id));
  m.add(k.share_instance_id);
  m.add(static_cast<std::size_t>(k.input_seq));
  m.add(std::size_t{k.window_id});
  m.add(k.target_kind);
  return m.h;
}

std::size_t AdmissionSessionKeyHash::operator()(const AdmissionSessionKey& k) const noexcept {
  Mixer m;
  m.add(std::string_view(k.controller_id));
  m.add(std::string_view(k.control_session_id));
  m.add(k.share_instance_id);
  m.add(std::size_t{k.window_id});
  m.add(k.target_kind);
  return m.h;
}

std::size_t GrantKeyHash::operator()(const GrantKey& k) const noexcept {
  Mixer m;
  m.add(std::string_view(k.controller_id));
  m.add(k.share_instance_id);
  m.add(std::size_t{k.window_id});
  m.add(k.target_kind);
  return m.h;
}

void OperationLedger::prune(MonoTime now) {
  std::erase_if(records, [&](const auto& entry) {
    return operation_record_expired(entry.second.recorded_at, entry.second.outcome.has_value(), now);
  });
  std::erase_if(deadlines, [&](const auto& entry) { return deadline_passed(entry.second, now); });
}

}  // namespace tavix::remote_control::protocol
