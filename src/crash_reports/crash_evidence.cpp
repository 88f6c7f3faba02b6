/*
 * Carries a fatal signal from the dying process to the next start. The handler writes a plain text
 * file with raw system calls and stack buffers; the next run parses that text, matches the return
 * addresses to the recorded memory map and builds one event. The two halves share nothing but the
 * file, so the keys the handler writes and the ones parse_crash_evidence accepts must change
 * together. The handlers must be installed before a crash can be recorded, since that step also
 * stores the file path the handler opens.
 */
#include "crash_reports/crash_evidence.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/atomic_file.hpp"
#include "base/unicode.hpp"
#include "crash_reports/build_settings.hpp"
#include "crash_reports/crash_report.hpp"
#include "crash_reports/log_line.hpp"

namespace tavix::crash_report {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// Filled before any handler is installed and only read afterwards, so the handler can open the
// file without building a string.
char g_path[4096];
// Set by the first fatal signal and never cleared: one process writes evidence at most once.
std::atomic<bool> g_in_handler{false};

// --- async-signal-safe writers ---
void put(int fd, const char* s, std::size_t n) {
  // A write may take only part of the bytes, so the loop resumes after the part that was accepted.
  // An error or a zero result drops the rest, which keeps a full disk from holding the dying
  // process in a loop.
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}
void put(int fd, const char* s) { put(fd, s, std::strlen(s)); }
void put_dec(int fd, long long v) {
  char buf[24];
  int i = 23;
  buf[i] = 0;
  bool neg = v < 0;
  // Negating the lowest long long would overflow, so the value is moved one towards zero first and
  // the one is added back unsigned: -5 becomes 4, then 5. Digits are filled in from the end of the
  // buffer.
  unsigned long long u = neg ? static_cast<unsigned long long>(-(v + 1)) + 1 : static_cast<unsigned long long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  if (neg) buf[--i] = '-';
  put(fd, buf + i);
}
// Lower-case digits with a 0x prefix and no padding, the form parse_hex reads back. The longest
// result, 18 characters and the terminator, fits the buffer.
void put_hex(int fd, std::uint64_t v) {
  char buf[20];
  int i = 19;
  buf[i] = 0;
  do {
    buf[--i] = "0123456789abcdef"[v & 0xF];
    v >>= 4;
  } while (v);
  buf[--i] = 'x';
  buf[--i] = '0';
  put(fd, buf + i);
}

// Everything here must avoid the heap and locks, since the signal may have interrupted code that
// holds them. The fields go out one by one, so a crash halfway still leaves the earlier lines
// readable; the signal line comes first because the parser rejects a file without it.
void on_fatal_signal(int sig, siginfo_t* info, void*) {
  // A second fatal signal during the write skips straight to the raise. Opening the file again
  // would truncate the evidence of the first.
  if (!g_in_handler.exchange(true)) {
    int fd = ::open(g_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      put(fd, "tavix-crash-evidence 1\nsignal ");
      put_dec(fd, sig);
      put(fd, "\ncode ");
      put_dec(fd, info ? info->si_code : 0);
      // si_addr holds a fault address only for these signals; for SIGABRT and SIGTRAP no address
      // line is written.
      if (info && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE)) {
        put(fd, "\naddress ");
        put_hex(fd, reinterpret_cast<std::uintptr_t>(info->si_addr));
      }
      put(fd, "\npid ");
      put_dec(fd, ::getpid());
      put(fd, "\nbuild ");
      put(fd, TAVIX_BUILD_VERSION_TEXT);
      char name[17] = {};
      ::prctl(PR_GET_NAME, name, 0, 0, 0);
      put(fd, "\nthread ");
      put(fd, name);
      put(fd, "\n");
      void* frames[64];
      int n = ::backtrace(frames, 64);
      // Skip this handler and the kernel's return trampoline.
      for (int i = 2; i < n; ++i) {
        put(fd, "frame ");
        put_hex(fd, reinterpret_cast<std::uintptr_t>(frames[i]));
        put(fd, "\n");
      }
      // The map must stay the last section: after this line the parser reads everything as
      // mappings.
      put(fd, "maps\n");
      int maps = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
      if (maps >= 0) {
        char buf[4096];
        std::size_t total = 0;
        ssize_t r;
        // The copy stops after about 1 MiB, so a process with a huge number of mappings still ends
        // promptly.
        while ((r = ::read(maps, buf, sizeof buf)) > 0 && total < (1u << 20)) {
          put(fd, buf, static_cast<std::size_t>(r));
          total += static_cast<std::size_t>(r);
        }
        ::close(maps);
      }
      ::close(fd);
    }
  }
  // SA_RESETHAND restored the default action; die the way we would have.
  ::raise(sig);
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGKILL: return "SIGKILL";
    default: return "SIG_OTHER";
  }
}

// The sender codes come first because they mean the same for every signal. The others are tested
// together with the signal, since their numbers overlap: 1 is SEGV_MAPERR for SIGSEGV but
// FPE_INTDIV for SIGFPE. Anything else keeps its number, as in code_7.
std::string code_name(int sig, int code) {
  if (code == SI_USER) return "SI_USER";
  if (code == SI_TKILL) return "SI_TKILL";
  if (sig == SIGSEGV && code == SEGV_MAPERR) return "SEGV_MAPERR";
  if (sig == SIGSEGV && code == SEGV_ACCERR) return "SEGV_ACCERR";
  if (sig == SIGBUS && code == BUS_ADRALN) return "BUS_ADRALN";
  if (sig == SIGBUS && code == BUS_ADRERR) return "BUS_ADRERR";
  if (sig == SIGFPE && code == FPE_INTDIV) return "FPE_INTDIV";
  if (sig == SIGILL && code == ILL_ILLOPC) return "ILL_ILLOPC";
  return "code_" + std::to_string(code);
}

// A thread name travels only when it is a plain token (ours all are).
std::string plain_token(std::string_view s, std::size_t max) {
  if (s.empty() || s.size() > max) return "?";
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~')) return "?";
  return std::string(s);
}

// Accepts only runs of one to five digits separated by single dots, so free text from the file
// cannot reach the event as a version. "0.9.38" passes; "1..2", "1.2." and "1.2-beta" become
// "unknown".
std::string dotted_version_or_unknown(std::string_view v) {
  if (v.empty()) return "unknown";
  std::size_t part = 0;
  for (char c : v) {
    if (c == '.') {
      if (part == 0) return "unknown";
      part = 0;
    } else if (c >= '0' && c <= '9') {
      if (++part > 5) return "unknown";
    } else {
      return "unknown";
    }
  }
  return part == 0 ? "unknown" : std::string(v);
}

// Takes digits with or without 0x, because frame lines have the prefix and map lines do not.
// Sixteen digits fill 64 bits exactly, so the length limit rules out overflow.
std::optional<std::uint64_t> parse_hex(std::string_view s) {
  if (s.starts_with("0x")) s.remove_prefix(2);
  if (s.empty() || s.size() > 16) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return v;
}

std::optional<long long> parse_dec(std::string_view s) {
  // Eighteen characters always fit a long long, so the sum below cannot overflow. A lone minus
  // sign is rejected after it is stripped.
  if (s.empty() || s.size() > 18) return std::nullopt;
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// Keeps only the part after the last slash, so directories, which may contain a user name, stay
// out of the event. A path ending in a slash gives "?".
std::string base_name(std::string_view path) {
  auto slash = path.rfind('/');
  std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
  name = std::string(truncate_bytes(name, 64));
  return name.empty() ? "?" : name;
}

std::string hex(std::uint64_t v) {
  char buf[20];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

bool install_fatal_signal_handlers(const std::filesystem::path& evidence_file) {
  std::string p = evidence_file.string();
  if (p.size() >= sizeof g_path) return false;
  // The path has to be in place before the first sigaction below, as a signal may arrive right
  // after it.
  std::memcpy(g_path, p.c_str(), p.size() + 1);
  // backtrace() loads its unwinder on first use, which may allocate: do that
  // now rather than inside a handler.
  void* warm[2];
  ::backtrace(warm, 2);
  // A stack overflow leaves no stack to run the handler on.
  static std::vector<char> alt_stack(64 * 1024);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = on_fatal_signal;
  // SA_RESETHAND makes the raise at the end of the handler fatal instead of recursive, SA_ONSTACK
  // selects the alternate stack set above, and SA_SIGINFO supplies the code and address.
  sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  bool ok = true;
  // The call stands before "&& ok" so that one failure does not stop the remaining signals from
  // getting their handler.
  for (int sig : kSignals) ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
  return ok;
}

// Strict about two things only: the first line must be the header and a valid signal must follow.
// Other fields keep their defaults when missing or malformed, and unknown keys are ignored, so
// evidence cut short by a failing write still gives a report.
Result<CrashEvidence> parse_crash_evidence(std::string_view text) {
  CrashEvidence ev;
  bool header = false, have_signal = false, in_maps = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!header) {
      if (line != "tavix-crash-evidence 1") return fail("not a crash evidence file");
      header = true;
      continue;
    }
    if (in_maps) {
      // "start-end perms offset dev inode   path"
      CrashEvidence::Mapping m;
      std::size_t pos = 0;
      auto next = [&]() -> std::string_view {
        while (pos < line.size() && line[pos] == ' ') ++pos;
        std::size_t b = pos;
        while (pos < line.size() && line[pos] != ' ') ++pos;
        return line.substr(b, pos - b);
      };
      std::string_view range = next(), perms = next(), offset = next();
      next();
      next();
      while (pos < line.size() && line[pos] == ' ') ++pos;
      // The path is the whole rest of the line, not one more token, because it may contain spaces.
      std::string_view path = line.substr(std::min(pos, line.size()));
      auto dash = range.find('-');
      if (dash == std::string_view::npos || perms.size() < 3) continue;
      auto s = parse_hex(range.substr(0, dash)), e = parse_hex(range.substr(dash + 1)), o = parse_hex(offset);
      // Anonymous memory and entries such as [heap] or [stack] have no leading slash and are
      // dropped; only mapped files can be named as modules.
      if (!s || !e || !o || path.empty() || path.front() != '/') continue;
      m.start = *s;
      m.end = *e;
      m.offset = *o;
      m.path = std::string(path);
      ev.maps.push_back(std::move(m));
      continue;
    }
    if (line == "maps") {
      in_maps = true;
      continue;
    }
    auto sp = line.find(' ');
    std::string_view key = line.substr(0, sp);
    std::string_view value = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    if (key == "signal") {
      auto v = parse_dec(value);
      if (!v) return fail("bad signal");
      ev.signal = static_cast<int>(*v);
      have_signal = true;
    } else if (key == "code") {
      if (auto v = parse_dec(value)) ev.code = static_cast<int>(*v);
    } else if (key == "address") {
      ev.address = parse_hex(value);
    } else if (key == "pid") {
      if (auto v = parse_dec(value); v && *v >= 0) ev.pid = static_cast<std::uint32_t>(*v);
    } else if (key == "build") {
      ev.build = std::string(value);
    } else if (key == "thread") {
      ev.thread = std::string(value);
    } else if (key == "frame") {
      if (auto v = parse_hex(value); v && ev.frames.size() < 64) ev.frames.push_back(*v);
    }
  }
  if (!header) return fail("not a crash evidence file");
  if (!have_signal) return fail("no signal recorded");
  return ev;
}

Event build_native_crash_event(const CrashEvidence& ev, std::vector<Breadcrumb> breadcrumbs, Clocks& clocks) {
  // Each module: its lowest mapped address (the load base) and extent.
  struct Image {
    std::uint64_t base = UINT64_MAX, end = 0;
  };
  std::map<std::string, Image> images;
  for (const auto& m : ev.maps) {
    auto& img = images[m.path];
    // One file usually has several mappings, each starting at its own file offset; subtracting the
    // offset leads back to the load base. A start of 0x55d0c0001000 with offset 0x1000 gives
    // 0x55d0c0000000, and the lowest result wins. The inner min keeps the subtraction from
    // wrapping below zero.
    if (m.start - std::min(m.start, m.offset) < img.base) img.base = m.start - std::min(m.start, m.offset);
    img.end = std::max(img.end, m.end);
  }
  Exception x;
  x.type = std::string(signal_name(ev.signal));
  std::string code = code_name(ev.signal, ev.code);
  std::string value = x.type + " " + code;
  // Only the kind of address goes into the text, not its value. Anything in the first 4096 bytes,
  // such as 0x10 from a member access through a null pointer, counts as null-page.
  if (ev.address) value += *ev.address < 4096 ? " null-page" : " non-null";
  value += " (fatal signal)";
  x.value = value;
  x.mechanism = Mechanism{"native_crash_report", false};
  std::vector<std::string> frame_texts;
  std::vector<std::string> used;
  for (std::uint64_t addr : ev.frames) {
    Frame f;
    f.instruction_addr = addr;
    f.package = "?";
    for (const auto& m : ev.maps) {
      // Ranges are half open: the end address already belongs to the next mapping. A frame that no
      // mapping covers keeps the package "?" and gets no image address.
      if (addr < m.start || addr >= m.end) continue;
      const Image& img = images[m.path];
      f.package = base_name(m.path);
      f.image_addr = img.base;
      if (std::find(used.begin(), used.end(), m.path) == used.end()) used.push_back(m.path);
      break;
    }
    // The message shows the three innermost frames as module plus offset, which stays the same
    // across runs while load addresses move. With the base 0x55d0c0000000, the address
    // 0x55d0c0001234 reads +0x1234.
    if (frame_texts.size() < 3)
      frame_texts.push_back(f.package + "+0x" + hex(f.image_addr ? addr - *f.image_addr : addr));
    x.frames.push_back(std::move(f));
  }
  // Has to be read before the reversal, while the innermost frame is still at the front.
  std::string first_image = x.frames.empty() ? "no-frames" : x.frames.front().package;
  // The format lists the outermost call first.
  std::reverse(x.frames.begin(), x.frames.end());
  std::string frames_text;
  for (std::size_t i = 0; i < frame_texts.size(); ++i) frames_text += (i ? ", " : "") + frame_texts[i];
  if (frames_text.empty()) frames_text = "no frames";
  std::string build = dotted_version_or_unknown(ev.build);
  std::string message = "previous session crashed on build " + build + ": " + x.type + " " + code + " on thread " +
                        plain_token(ev.thread, 16) + "; frames: " + frames_text;
  Event e = new_event(clocks);
  e.message = std::string(truncate_bytes(message, 512));
  e.exceptions.push_back(std::move(x));
  // Only modules that own at least one frame are attached, not everything the process had mapped.
  for (const auto& path : used) {
    const Image& img = images[path];
    DebugImage d;
    d.code_file = base_name(path);
    d.image_addr = img.base;
    d.image_size = img.end - img.base;
    d.arch = std::string(telemetry::architecture());
    e.debug_images.push_back(std::move(d));
  }
  e.tags["build_version"] = build;
  // Reports group by signal and innermost module; the build is left out, so the same crash in two
  // builds shares a group. The type is read through the event because x has been moved into it.
  e.fingerprint = {"native-crash-report", e.exceptions.front().type, first_image};
  e.breadcrumbs = std::move(breadcrumbs);
  return e;
}

bool report_previous_crash(const std::filesystem::path& evidence_file, std::vector<Breadcrumb> breadcrumbs) {
  std::error_code ec;
  if (!std::filesystem::exists(evidence_file, ec)) return false;
  auto text = read_file(evidence_file);
  // Removed before parsing, so evidence that is unreadable, or that makes the steps below fail, is
  // not met again at every start.
  std::filesystem::remove(evidence_file, ec);
  if (!text) return false;
  auto ev = parse_crash_evidence(*text);
  if (!ev) {
    telemetry::log_line(logging::Level::warn, "desktop_lib::logging",
                        "logging: discarded unreadable crash evidence: " + ev.error());
    return false;
  }
  telemetry::log_line(logging::Level::warn, "desktop_lib::logging",
                      "logging: previous session CRASHED with " + std::string(signal_name(ev->signal)) +
                          " on thread " + plain_token(ev->thread, 16));
  return capture(build_native_crash_event(*ev, std::move(breadcrumbs))).has_value();
}

}  // namespace tavix::crash_report
