#include "rtc/rtc_engine/data_ice.hpp"

#include "base/json.hpp"

namespace tavix::rtc_engine {

std::string write_ice_candidate_json(const IceCandidateJson& c) {
  json::OrderedJson j;
  j["sdpMid"] = c.sdp_mid;
  j["sdpMLineIndex"] = c.sdp_mline_index;
  j["candidate"] = c.candidate;
  return json::dump(j);
}

Result<IceCandidateJson> read_ice_candidate_json(std::string_view text) {
  // The strict reader refuses a key given twice and trailing bytes.
  auto parsed = json::parse_strict(text);
  if (!parsed) return unexpected(parsed.error());
  const auto& value = *parsed;
  IceCandidateJson out;
  auto field = [](const json::Json& v, const char* name, auto& into) -> Result<void> {
    using T = std::decay_t<decltype(into)>;
    auto got = json::decode<T>(v);
    if (!got) return unexpected(std::string(name) + ": " + got.error());
    into = std::move(*got);
    return {};
  };
  if (value.is_array()) {
    if (value.size() != 3)
      return unexpected("invalid length " + std::to_string(value.size()) + ", expected an ICE candidate of 3 values");
    if (auto r = field(value[0], "sdpMid", out.sdp_mid); !r) return unexpected(r.error());
    if (auto r = field(value[1], "sdpMLineIndex", out.sdp_mline_index); !r) return unexpected(r.error());
    if (auto r = field(value[2], "candidate", out.candidate); !r) return unexpected(r.error());
    return out;
  }
  if (!value.is_object()) return unexpected(json::invalid_type(value, "an ICE candidate"));
  for (const char* key : {"sdpMid", "sdpMLineIndex", "candidate"})
    if (!value.contains(key)) return unexpected(std::string("missing field `") + key + "`");
  if (auto r = field(value["sdpMid"], "sdpMid", out.sdp_mid); !r) return unexpected(r.error());
  if (auto r = field(value["sdpMLineIndex"], "sdpMLineIndex", out.sdp_mline_index); !r) return unexpected(r.error());
  if (auto r = field(value["candidate"], "candidate", out.candidate); !r) return unexpected(r.error());
  return out;
}

}  // namespace tavix::rtc_engine
