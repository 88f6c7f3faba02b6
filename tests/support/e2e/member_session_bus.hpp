#pragma once
// The desktop session bus of one end-to-end member, as a login leaves it:
// a private session bus, an accessibility bus announced on it, and the
// login keyring unlocked and answering as the Secret Service. Its daemons
// run with the member's environment (its home, runtime directory and
// display); this process's environment is left alone, so two members in
// one test each have their own.
//
// The bus starts no service on demand: the desktop's own keyring daemon,
// started by the first call before ours had taken its name, would come up
// without the password (so without a login keyring), and every store would
// then wait on the system prompter, which nobody answers here.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavix_test/child_process.hpp"

namespace tavix::test {

class MemberSessionBus {
 public:
  // The sockets and the daemons' log go in `dir`, which must outlive the
  // object; `session_env` is the member's whole environment but the bus.
  MemberSessionBus(const std::filesystem::path& dir, std::vector<std::string> session_env) {
    for (const char* tool : {"dbus-daemon", "dbus-send", "gnome-keyring-daemon"})
      if (find_in_path(tool).empty()) {
        error_ = std::string(tool) + " is not installed";
        return;
      }
    if (!std::filesystem::exists(kLauncher)) {
      error_ = "at-spi-bus-launcher is not installed";
      return;
    }
    const auto socket = dir / "session-bus";
    address_ = "unix:path=" + socket.string();
    {
      std::ofstream conf(dir / "session-bus.conf");
      conf << "<busconfig><type>session</type><listen>" << address_
           << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    std::erase_if(session_env, [](const std::string& e) { return e.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0; });
    session_env.push_back(env());
    log_ = dir / "session-bus.log";
    auto options = [&] {
      ChildOptions o;
      o.env = session_env;
      o.output = log_;
      return o;
    };
    if (!dbus_.start({"dbus-daemon", "--nofork", "--config-file=" + (dir / "session-bus.conf").string()}, options())) {
      error_ = "dbus-daemon did not start";
      return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(socket)) {
      if (!dbus_.running() || std::chrono::steady_clock::now() >= deadline) {
        error_ = "the session bus never listened" + log_text();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The login keyring, unlocked with the password on its standard input.
    auto keyring = options();
    keyring.pipe_stdin = true;
    if (!keyring_.start({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"},
                        std::move(keyring))) {
      error_ = "gnome-keyring-daemon did not start";
      return;
    }
    const std::string password = "member-login";
    (void)!::write(keyring_.in(), password.data(), password.size());
    keyring_.close_stdin();
    if (!a11y_.start({kLauncher, "--launch-immediately"}, options())) {
      error_ = "at-spi-bus-launcher did not start";
      return;
    }
    for (const char* name : {"org.freedesktop.secrets", "org.a11y.Bus"})
      while (!owned(name, session_env)) {
        if (std::chrono::steady_clock::now() >= deadline) {
          error_ = std::string("nobody took ") + name + " on the session bus (the keyring " +
                   (keyring_.running() ? "runs" : "ended") + ", the accessibility launcher " +
                   (a11y_.running() ? "runs" : "ended") + ")" + log_text();
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    ok_ = true;
  }
  // The bus's clients first.
  ~MemberSessionBus() {
    a11y_.stop();
    keyring_.stop();
    dbus_.stop();
  }
  MemberSessionBus(const MemberSessionBus&) = delete;
  MemberSessionBus& operator=(const MemberSessionBus&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // The entry that puts a program on this bus.
  std::string env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }

 private:
  static constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

  static bool owned(const char* name, const std::vector<std::string>& env) {
    ChildProcess ask;
    ChildOptions o;
    o.env = env;
    o.pipe_stdout = true;
    o.stderr_to_stdout = true;
    if (!ask.start({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", std::string("string:") + name},
                   std::move(o)))
      return false;
    return ask.read_out(std::chrono::seconds(5)).find("boolean true") != std::string::npos;
  }
  std::string log_text() const {
    std::ifstream in(log_);
    return "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string address_;
  std::string error_;
  std::filesystem::path log_;
  ChildProcess dbus_, keyring_, a11y_;
  bool ok_ = false;
};

}  // namespace tavix::test
