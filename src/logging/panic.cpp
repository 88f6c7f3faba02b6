#include "logging/panic.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

#include "base/check.hpp"
#include "base/runtime.hpp"
#include "base/signal_stack.hpp"
#include "logging/files.hpp"
#include "logging/log.hpp"
#include "logging/pipeline.hpp"

namespace tavix::logging {
namespace {

constexpr std::string_view kPanicTarget = "tavix::panic_hook_internal";
// Frames kept per native crash: as many as the next start reads.
constexpr int kMaxCrashFrames = 32;

// ---- async-signal-safe text building ------------------------------------------
class SigBuf {
 public:
  void add(std::string_view s) {
    for (char c : s) {
      if (len_ < sizeof(buf_)) buf_[len_++] = c;
    }
  }
  void dec(unsigned long long v, int width = 0) {
    char tmp[24];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) add("0");
    while (n > 0) {
      char c = tmp[--n];
      add(std::string_view(&c, 1));
    }
  }
  void hex(unsigned long long v, int width) {
    static constexpr char kHex[] = "0123456789abcdef";
    char tmp[16];
    for (int i = width - 1; i >= 0; --i) {
      tmp[i] = kHex[v & 15];
      v >>= 4;
    }
    add(std::string_view(tmp, static_cast<std::size_t>(width)));
  }
  // "YYYY-MM-DD HH:MM:SS.mmm" in UTC from milliseconds since the epoch
  // (civil-from-days, pure arithmetic).
  void timestamp(long long ms) {
    if (ms < 0) ms = 0;
    long long days = ms / 86'400'000;
    long long in_day = ms % 86'400'000;
    long long z = days + 719468;
    long long era = z / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
    dec(static_cast<unsigned long long>(y), 4);
    add("-");
    dec(static_cast<unsigned long long>(m), 2);
    add("-");
    dec(static_cast<unsigned long long>(d), 2);
    add(" ");
    dec(static_cast<unsigned long long>(in_day / 3'600'000), 2);
    add(":");
    dec(static_cast<unsigned long long>(in_day / 60'000 % 60), 2);
    add(":");
    dec(static_cast<unsigned long long>(in_day / 1000 % 60), 2);
    add(".");
    dec(static_cast<unsigned long long>(in_day % 1000), 3);
  }
  const char* data() const { return buf_; }
  std::size_t size() const { return len_; }
  void clear() { len_ = 0; }

 private:
  char buf_[16384];
  std::size_t len_ = 0;
};

void write_fd(int fd, const SigBuf& b) {
  if (fd < 0) return;
  const char* p = b.data();
  std::size_t left = b.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

struct Image {
  char name[64];
  std::uintptr_t base;
  std::uintptr_t size;
};

// Everything the signal handler reads, prepared at installation.
struct SignalState {
  int crash_dir_fd = -1;
  char executable_json[1024] = {};  // JSON-escaped
  char build_version[32] = {};
  unsigned pid = 0;
  Image images[64];
  int image_count = 0;
};
SignalState g_signal;
// The images of one crash: the table above, then those found late.
constexpr int kMaxImages = 96;
Image g_crash_images[kMaxImages];
std::atomic<bool> g_in_signal{false};
std::atomic<bool> g_installed{false};
SigBuf g_sigbuf;

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGKILL: return "SIGKILL";
    case SIGFPE: return "SIGFPE";
    default: return "SIG_OTHER";
  }
}

const char* exception_kind(int sig) {
  switch (sig) {
    case SIGSEGV:
    case SIGBUS: return "EXC_BAD_ACCESS";
    case SIGILL: return "EXC_BAD_INSTRUCTION";
    case SIGFPE: return "EXC_ARITHMETIC";
    case SIGTRAP: return "EXC_BREAKPOINT";
    case SIGABRT: return "EXC_CRASH";
    default: return "EXC_OTHER";
  }
}

void json_escape_into(std::string_view in, char* out, std::size_t cap) {
  std::string s;
  for (unsigned char c : in) {
    if (c == '"' || c == '\\') {
      s.push_back('\\');
      s.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      s.append(fmt::format("\\u{:04x}", c));
    } else {
      s.push_back(static_cast<char>(c));
    }
  }
  std::size_t n = std::min(s.size(), cap - 1);
  std::memcpy(out, s.data(), n);
  out[n] = '\0';
}

void copy_text(std::string_view in, char* out, std::size_t cap) {
  std::size_t n = std::min(in.size(), cap - 1);
  std::memcpy(out, in.data(), n);
  out[n] = '\0';
}

// An image name as the evidence's JSON carries it: characters that would
// need escaping become '_' (names are for reading, not for opening).
void copy_image_name(std::string_view in, char* out, std::size_t cap) {
  std::size_t n = 0;
  for (char c : in) {
    if (n + 1 >= cap) break;
    const auto u = static_cast<unsigned char>(c);
    out[n++] = (c == '"' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
  }
  out[n] = '\0';
}

int collect_image(dl_phdr_info* info, size_t, void* data) {
  auto* state = static_cast<SignalState*>(data);
  if (state->image_count >= 64) return 1;
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    lo = std::min<std::uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
    hi = std::max<std::uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  if (hi <= lo) return 0;
  std::string_view name = info->dlpi_name ? info->dlpi_name : "";
  if (name.empty()) name = state->image_count == 0 ? std::string_view(state->executable_json) : "?";
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  Image& img = state->images[state->image_count++];
  copy_image_name(name.empty() ? "?" : name, img.name, sizeof(img.name));
  img.base = lo;
  img.size = hi - lo;
  return 0;
}

// ---- libraries loaded after start-up --------------------------------------------
// The image table is taken when the hook is installed; a library loaded
// later (a Qt plug-in, a GPU driver, a codec) is found at crash time in
// /proc/self/maps, which only needs open, read and close. Each file-backed
// run of mappings is one image: its base is the first mapping's start less
// that mapping's file offset, its end the last mapping's end.

bool covered(std::uintptr_t pc, const Image* images, int count) {
  for (int k = 0; k < count; ++k)
    if (pc >= images[k].base && pc < images[k].base + images[k].size) return true;
  return false;
}

// Reads one hexadecimal field of a maps line; advances `p` past it.
std::uintptr_t hex_field(const char*& p, const char* end) {
  std::uintptr_t v = 0;
  for (; p < end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') v = v * 16 + static_cast<std::uintptr_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
    else break;
  }
  return v;
}

const char* skip_field(const char* p, const char* end) {
  while (p < end && *p != ' ') ++p;
  while (p < end && *p == ' ') ++p;
  return p;
}

struct MapsScan {
  void* const* frames;
  int frame_count;
  Image* images;
  int* image_count;
  // The file-backed run being read.
  char path[4096];
  std::size_t path_len = 0;
  std::uintptr_t base = 0;
  std::uintptr_t end = 0;
  bool open_run = false;

  void finish_run() {
    if (!open_run) return;
    open_run = false;
    if (*image_count >= kMaxImages) return;
    for (int i = 0; i < frame_count; ++i) {
      const auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
      if (pc < base || pc >= end || covered(pc, images, *image_count)) continue;
      std::string_view name(path, path_len);
      if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
      Image& img = images[(*image_count)++];
      copy_image_name(name.empty() ? "?" : name, img.name, sizeof(img.name));
      img.base = base;
      img.size = end - base;
      return;
    }
  }

  // "start-end perms offset dev inode    path"
  void line(const char* p, const char* stop) {
    const std::uintptr_t start = hex_field(p, stop);
    if (p < stop && *p == '-') ++p;
    const std::uintptr_t finish = hex_field(p, stop);
    p = skip_field(p, stop);  // to the permissions
    p = skip_field(p, stop);  // to the offset
    const std::uintptr_t offset = hex_field(p, stop);
    p = skip_field(p, stop);  // to the device
    p = skip_field(p, stop);  // to the inode
    p = skip_field(p, stop);  // to the path
    std::string_view file(p, static_cast<std::size_t>(stop - p));
    if (file.empty() || file.front() != '/') {  // anonymous, [stack], [vdso], ...
      finish_run();
      return;
    }
    if (auto deleted = file.rfind(" (deleted)"); deleted != std::string_view::npos && deleted + 10 == file.size())
      file.remove_suffix(10);
    if (open_run && file == std::string_view(path, path_len)) {
      end = finish;
      return;
    }
    finish_run();
    path_len = std::min(file.size(), sizeof(path));
    std::memcpy(path, file.data(), path_len);
    base = start >= offset ? start - offset : start;
    end = finish;
    open_run = true;
  }
};

MapsScan g_maps_scan{};
char g_maps_buf[8192];
char g_maps_line[4352];

// Adds to `images` the file-backed images that hold frames none of them
// holds yet.
void add_late_images(void* const* frames, int frame_count, Image* images, int* image_count) {
  bool missing = false;
  for (int i = 0; i < frame_count && !missing; ++i)
    missing = !covered(reinterpret_cast<std::uintptr_t>(frames[i]), images, *image_count);
  if (!missing) return;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  MapsScan& scan = g_maps_scan;
  scan = MapsScan{};
  scan.frames = frames;
  scan.frame_count = frame_count;
  scan.images = images;
  scan.image_count = image_count;
  std::size_t line_len = 0;
  bool overlong = false;
  for (;;) {
    const ssize_t n = ::read(fd, g_maps_buf, sizeof(g_maps_buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = g_maps_buf[i];
      if (c != '\n') {
        if (line_len < sizeof(g_maps_line)) g_maps_line[line_len++] = c;
        else overlong = true;
        continue;
      }
      if (!overlong) scan.line(g_maps_line, g_maps_line + line_len);
      line_len = 0;
      overlong = false;
    }
  }
  ::close(fd);
  scan.finish_run();
}

// Builds the evidence file's text into `b`.
void build_evidence(SigBuf& b, int sig, int code, std::uintptr_t addr, long long ms, unsigned pid,
                    std::string_view exe_json, std::string_view version, void* const* frames, int frame_count,
                    const Image* images, int image_count) {
  b.add("{\"bug_type\":\"309\",\"timestamp\":\"");
  b.timestamp(ms);
  b.add(" +0000\",\"app_version\":\"");
  b.add(version);
  b.add("\"}\n{\"pid\":");
  b.dec(pid);
  b.add(",\"procPath\":\"");
  b.add(exe_json);
  b.add("\",\"captureTime\":\"");
  b.timestamp(ms);
  b.add(" +0000\",\"exception\":{\"type\":\"");
  b.add(exception_kind(sig));
  b.add("\",\"signal\":\"");
  b.add(signal_name(sig));
  b.add("\"");
  if (sig == SIGSEGV || sig == SIGBUS) {
    b.add(",\"subtype\":\"");
    b.add(sig == SIGSEGV && code == SEGV_ACCERR ? "KERN_PROTECTION_FAILURE" : "KERN_INVALID_ADDRESS");
    b.add(" at 0x");
    b.hex(addr, 16);
    b.add("\"");
  }
  b.add("},\"bundleInfo\":{\"CFBundleShortVersionString\":\"");
  b.add(version);
  b.add("\"},\"faultingThread\":0,\"threads\":[{\"triggered\":true,\"frames\":[");
  bool first = true;
  for (int i = 0; i < frame_count; ++i) {
    auto pc = reinterpret_cast<std::uintptr_t>(frames[i]);
    for (int k = 0; k < image_count; ++k) {
      if (pc >= images[k].base && pc < images[k].base + images[k].size) {
        if (!first) b.add(",");
        first = false;
        b.add("{\"imageOffset\":");
        b.dec(pc - images[k].base);
        b.add(",\"imageIndex\":");
        b.dec(static_cast<unsigned>(k));
        b.add("}");
        break;
      }
    }
  }
  b.add("]}],\"usedImages\":[");
  for (int k = 0; k < image_count; ++k) {
    if (k > 0) b.add(",");
    b.add("{\"name\":\"");
    b.add(images[k].name);
    b.add("\",\"base\":");
    b.dec(images[k].base);
    b.add(",\"size\":");
    b.dec(images[k].size);
    b.add(",\"arch\":\"x86_64\"}");
  }
  b.add("]}\n");
}

// The instruction that faulted, from the context the kernel saved; 0 when
// this build does not know where to find it.
std::uintptr_t faulting_pc(const void* context) {
  if (context == nullptr) return 0;
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// The crashed thread's frames, innermost first. backtrace() run here starts
// with this handler and libc's signal-return trampoline; those frames say
// nothing about the crash (and would give every crash the same first frame),
// so the stack starts at the faulting instruction. The unwinder reports that
// frame with its exact address, which is how it is found. If it is not
// there (the unwinder could not cross the signal frame), the faulting
// instruction alone is the stack.
int crash_frames(const void* context, void** out, int capacity) {
  void* walked[kMaxCrashFrames + 16];  // room for the frames skipped below
  int n = backtrace(walked, kMaxCrashFrames + 16);
  std::uintptr_t pc = faulting_pc(context);
  int start = 0;
  if (pc != 0) {
    start = -1;
    for (int i = 0; i < n; ++i) {
      if (reinterpret_cast<std::uintptr_t>(walked[i]) == pc) {
        start = i;
        break;
      }
    }
    if (start < 0) {
      out[0] = reinterpret_cast<void*>(pc);
      return 1;
    }
  }
  int count = 0;
  for (int i = start; i < n && count < capacity; ++i) out[count++] = walked[i];
  return count;
}

void fatal_signal_handler(int sig, siginfo_t* info, void* context) {
  if (!g_in_signal.exchange(true)) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
    std::uintptr_t addr = info ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
    int code = info ? info->si_code : 0;

    SigBuf& b = g_sigbuf;
    b.clear();
    b.timestamp(ms);
    b.add(" [ERROR] [tavix::panic_hook_internal] PANIC: fatal signal ");
    b.add(signal_name(sig));
    if (sig == SIGSEGV || sig == SIGBUS) {
      b.add(" at address 0x");
      b.hex(addr, 16);
    }
    b.add("\n");
    write_fd(current_log_fd(), b);
    write_fd(STDERR_FILENO, b);

    if (g_signal.crash_dir_fd >= 0) {
      void* frames[kMaxCrashFrames];
      int n = crash_frames(context, frames, kMaxCrashFrames);
      SigBuf& name = b;
      name.clear();
      name.add("desktop-");
      // Stamp without separators, then the pid: unique per process.
      SigBuf stamp;
      stamp.timestamp(ms);
      for (std::size_t i = 0; i < stamp.size(); ++i) {
        char c = stamp.data()[i];
        if (c >= '0' && c <= '9') name.add(std::string_view(&c, 1));
        if (i == 9) name.add("-");
      }
      name.add("-");
      name.dec(g_signal.pid);
      name.add(".ips");
      name.add(std::string_view("\0", 1));
      int fd = ::openat(g_signal.crash_dir_fd, name.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) {
        int image_count = g_signal.image_count;
        for (int k = 0; k < image_count; ++k) g_crash_images[k] = g_signal.images[k];
        add_late_images(frames, n, g_crash_images, &image_count);
        b.clear();
        build_evidence(b, sig, code, addr, ms, g_signal.pid, g_signal.executable_json, g_signal.build_version, frames,
                       n, g_crash_images, image_count);
        write_fd(fd, b);
        ::fsync(fd);
        ::close(fd);
      }
    }
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

std::mutex& previous_mutex() {
  static std::mutex m;
  return m;
}
std::terminate_handler g_previous_terminate = nullptr;

void on_terminate() {
  std::string message = "std::terminate called without an active exception";
  if (auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (const std::string& s) {
      message = s;
    } catch (const char* s) {
      message = s;
    } catch (...) {
      message = "<non-string panic payload>";
    }
  }
  panic_hook_internal("<terminate>", message);
  std::terminate_handler previous;
  {
    std::lock_guard lock(previous_mutex());
    previous = g_previous_terminate;
  }
  if (previous) previous();
  std::abort();
}

void on_check_failed(std::string_view text) {
  // The check's text ends with " at <file>:<line>".
  std::string_view location = "<unknown>";
  std::string_view message = text;
  if (auto at = text.rfind(" at "); at != std::string_view::npos) {
    location = text.substr(at + 4);
    message = text.substr(0, at);
  }
  panic_hook_internal(location, message);
  // The previous behaviour of a failed check: its text on stderr.
  std::lock_guard lock(previous_mutex());
  report_to_stderr(text);
}

}  // namespace

void panic_hook_internal(std::string_view location, std::string_view message) {
  if (max_level() != LevelFilter::off) {
    detail::emit_text(Level::error, kPanicTarget, __FILE__, __LINE__,
                      fmt::format("PANIC at {}: {}", location, message));
  }
  if (auto reporter = crash_reporter()) {
    if (sentry_enabled()) reporter->capture_panic(location, message);
    reporter->flush(std::chrono::seconds(2));
  }
}

void panic(std::string_view message, std::source_location where) {
  panic_hook_internal(fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()), message);
  {
    std::lock_guard lock(previous_mutex());
    report_to_stderr(fmt::format("panic at {}:{}:{}: {}", where.file_name(), where.line(), where.column(), message));
  }
  std::abort();
}

std::string crash_evidence_text(int signal, std::uintptr_t fault_address, long long unix_millis, unsigned pid,
                                std::string_view executable, std::string_view build_version) {
  static SigBuf b;  // large; tests only
  char exe[1024];
  json_escape_into(executable, exe, sizeof(exe));
  b.clear();
  build_evidence(b, signal, 0, fault_address, unix_millis, pid, exe, build_version, nullptr, 0, nullptr, 0);
  return std::string(b.data(), b.size());
}

void install_panic_hook(const PanicHookOptions& options) {
  if (g_installed.exchange(true)) return;
  {
    std::lock_guard lock(previous_mutex());
    g_previous_terminate = std::set_terminate(on_terminate);
  }
  set_fatal_sink(on_check_failed);
  set_task_failure_hook([](std::string_view task, std::string_view what) {
    TAVIX_ERROR("tavix::runtime", "runtime: task {} failed: {}", task, what);
  });
  if (!options.fatal_signals) return;

  g_signal.pid = static_cast<unsigned>(::getpid());
  json_escape_into(options.executable, g_signal.executable_json, sizeof(g_signal.executable_json));
  copy_text(options.build_version, g_signal.build_version, sizeof(g_signal.build_version));
  if (options.crash_dir) {
    g_signal.crash_dir_fd = ::open(options.crash_dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  }
  // The main executable is the first object dl_iterate_phdr reports; its name
  // is taken from the executable path.
  std::string exe_name = options.executable;
  copy_text(exe_name, g_signal.executable_json, sizeof(g_signal.executable_json));
  dl_iterate_phdr(collect_image, &g_signal);
  json_escape_into(options.executable, g_signal.executable_json, sizeof(g_signal.executable_json));
  // backtrace() loads its unwinder lazily; do that now, not in the handler.
  void* warm[2];
  backtrace(warm, 2);

  // The handler runs on the faulting thread's alternate stack, so that a
  // stack overflow still leaves evidence: this thread gets one here, every
  // other thread when it starts (base/signal_stack.hpp).
  ensure_thread_signal_stack();
  struct sigaction sa {};
  sa.sa_sigaction = fatal_signal_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP}) sigaction(sig, &sa, nullptr);
}

}  // namespace tavix::logging
