#include "remote_control/protocol/input_bundle.hpp"

#include <array>

#include "remote_control/protocol/record_reader.hpp"

namespace tavix::remote_control::protocol {

namespace {

struct BundleLayout {
  using Record = InputBundle;
  static constexpr std::string_view kName = "struct InputBundle";
  static constexpr int kFieldCount = 6;
  static constexpr std::array<std::string_view, 6> kKeys = {"v", "kind", "windowId", "stream", "first", "inputs"};
  static int field_id(std::string_view key) { return detail::field_index(kKeys, key); }
  static std::string_view key_of(int field) { return kKeys[static_cast<std::size_t>(field)]; }
  static bool required(int) { return true; }
  static Result<void> read(JsonReader& r, InputBundle& b, int field) {
    switch (field) {
      case 0: return detail::store(b.v, detail::read_unsigned<std::uint8_t>(r, "u8"));
      case 1: return detail::store(b.kind, r.read_string());
      case 2: return detail::store(b.window_id, detail::read_unsigned<std::uint32_t>(r, "u32"));
      case 3: return detail::store(b.stream, r.read_string());
      case 4: return detail::store(b.first, detail::read_unsigned<std::uint64_t>(r, "u64"));
      default: {
        if (r.peek() != JsonToken::array) return r.type_error("a sequence of RemoteControlMessage");
        if (auto o = r.open_array(); !o) return fail(o.error());
        return detail::store(b.inputs, RemoteControlMessage::deserialize_list(r));
      }
    }
  }
};

}  // namespace

bool is_stream_eligible(const RemoteControlMessage& m) {
  switch (m.kind) {
    case RemoteControlType::wheel:
    case RemoteControlType::key:
    case RemoteControlType::text: return true;
    case RemoteControlType::pointer: return !(m.action == RemoteControlAction::move && m.buttons.value_or(0) == 0);
    default: return false;
  }
}

bool InputBundle::looks_like_bundle(std::string_view payload) {
  return payload.find("inputBundle") != std::string_view::npos;
}

std::optional<InputBundle> InputBundle::detect(std::string_view payload) {
  if (!looks_like_bundle(payload)) return std::nullopt;
  auto bundle = deserialize(payload);
  if (!bundle) return std::nullopt;
  if (bundle->v != 1 || bundle->kind != "inputBundle" || bundle->stream.empty() || bundle->first == 0 ||
      bundle->inputs.empty() || bundle->inputs.size() > kBundleMaxInputs)
    return std::nullopt;
  for (const auto& input : bundle->inputs)
    if (input.window_id != bundle->window_id || !is_stream_eligible(input)) return std::nullopt;
  return std::move(*bundle);
}

Result<InputBundle> InputBundle::deserialize(std::string_view payload) {
  JsonReader reader(payload);
  auto bundle = detail::read_record<BundleLayout>(reader);
  if (!bundle) return bundle;
  if (auto end = reader.expect_end(); !end) return fail(end.error());
  return bundle;
}

std::string InputBundle::serialize() const {
  std::string out;
  out.reserve(64 + inputs.size() * 160);
  out.append("{\"v\":");
  out.append(std::to_string(v));
  out.append(",\"kind\":");
  write_json_string(out, kind);
  out.append(",\"windowId\":");
  out.append(std::to_string(window_id));
  out.append(",\"stream\":");
  write_json_string(out, stream);
  out.append(",\"first\":");
  out.append(std::to_string(first));
  out.append(",\"inputs\":[");
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (i > 0) out.push_back(',');
    inputs[i].serialize_to(out);
  }
  out.append("]}");
  return out;
}

}  // namespace tavix::remote_control::protocol
