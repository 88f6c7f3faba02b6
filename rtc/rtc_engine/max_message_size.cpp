#include "rtc/rtc_engine/max_message_size.hpp"

#include <algorithm>
#include <string_view>

namespace tavix::rtc_engine {

uint64_t max_message_size_from_sdp(const std::string& sdp) {
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    auto end = sdp.find('\n', pos);
    std::string line = sdp.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? sdp.size() + 1 : end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto b = line.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    line = line.substr(b, line.find_last_not_of(" \t") - b + 1);
    // A view, not a static string: a thread of the engine still reading an
    // offer while the process exits must not find it already destroyed.
    constexpr std::string_view key = "a=max-message-size:";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    auto vb = v.find_first_not_of(" \t");
    if (vb == std::string::npos) return kMaxMessageSize;
    v = v.substr(vb, v.find_last_not_of(" \t") - vb + 1);
    if (!v.empty() && v[0] == '+') v.erase(0, 1);
    if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return kMaxMessageSize;
    return std::min<uint64_t>(std::stoull(v), kMaxMessageSize);
  }
  return kMaxMessageSize;
}

}  // namespace tavix::rtc_engine
