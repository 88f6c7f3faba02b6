#include "platform/input/text_keysyms.hpp"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

namespace tavix::platform::input {

bool server_acts_on(Keysym ks) {
  if (ks >= XF86XK_Switch_VT_1 && ks <= XF86XK_Switch_VT_12) return true;
  return ks == XK_Terminate_Server || ks == XF86XK_Ungrab || ks == XF86XK_ClearGrab || ks == XF86XK_LogGrabInfo ||
         ks == XF86XK_LogWindowTree;
}

Keysym keysym_for(char32_t cp) {
  switch (cp) {
    case U'\n':
    case U'\r': return XK_Return;
    case U'\t': return XK_Tab;
    case U'\b': return XK_BackSpace;
    default: break;
  }
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return kNoSymbol;
  if (cp < 0x100) return static_cast<Keysym>(cp);
  return static_cast<Keysym>(0x01000000u | cp);
}

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + static_cast<std::size_t>(n) > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace tavix::platform::input
