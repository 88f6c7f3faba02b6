/*
 * Writes a bus configuration, starts a dbus-daemon on it, claims org.freedesktop.login1 there and
 * answers calls from a background thread. The constructor returns at the first step that fails, so
 * ok() has to be checked before the address is used. From then on the test steers the thread
 * through two atomics, and the connection is left to the thread until the destructor has joined
 * it.
 */
#pragma once
// A stand-in for logind on a private system bus: a dbus-daemon of the
// test's own in a directory it made, and one session for every pid, whose
// `LockedHint` the test sets. Point DBUS_SYSTEM_BUS_ADDRESS at `address()`.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <dbus/dbus.h>

#include "tavix_test/child_process.hpp"

namespace tavix::platform::input {

class LogindStub {
 public:
  explicit LogindStub(const std::string& dir) {
    const std::string socket = dir + "/system_bus_socket";
    const std::string config = dir + "/system.conf";
    FILE* f = std::fopen(config.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f,
                 "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                 "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>system</type><listen>unix:path=%s</listen><auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                 "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n",
                 socket.c_str());
    std::fclose(f);
    // --nofork keeps the daemon in the process that daemon_ started, so stopping daemon_ ends the
    // bus itself.
    if (!daemon_.start({"dbus-daemon", "--nofork", "--config-file", config}, {})) return;
    // Set before the bus answers, so a non-empty address does not imply ok().
    address_ = "unix:path=" + socket;
    // The daemon takes well over a second to listen while the sanitizer
    // run starts its suites all at once (2 s was seen to fall short): it is
    // given 10 s, and its socket a connect until then.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    DBusError err;
    dbus_error_init(&err);
    while (true) {
      // The socket file can exist before the daemon accepts connections, so a failed connect is
      // retried. The error is freed each time because libdbus needs it unset on the next call.
      if (access(socket.c_str(), F_OK) == 0) {
        bus_ = dbus_connection_open_private(address_.c_str(), &err);
        if (bus_ != nullptr) break;
        dbus_error_free(&err);
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A privately opened connection has not said Hello to the bus yet, and the name request below
    // needs that.
    if (!dbus_bus_register(bus_, &err)) {
      dbus_error_free(&err);
      return;
    }
    if (dbus_bus_request_name(bus_, "org.freedesktop.login1", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) !=
        DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
      dbus_error_free(&err);
      return;
    }
    ok_ = true;
    thread_ = std::thread([this] { serve(); });
  }
  // Order matters: serve() uses bus_, so the thread is joined first. libdbus requires a private
  // connection to be closed before its last unref.
  ~LogindStub() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (bus_ != nullptr) {
      dbus_connection_close(bus_);
      dbus_connection_unref(bus_);
    }
    daemon_.stop();
  }
  bool ok() const { return ok_; }
  const std::string& address() const { return address_; }
  // Read afresh for each Get; changing it sends no signal.
  std::atomic<bool> locked{false};

 private:
  void serve() {
    // The 50 ms limit bounds how long an idle loop takes to notice stop_.
    while (!stop_ && dbus_connection_read_write(bus_, 50)) {
      while (DBusMessage* m = dbus_connection_pop_message(bus_)) {
        DBusMessage* reply = nullptr;
        if (dbus_message_is_method_call(m, "org.freedesktop.login1.Manager", "GetSessionByPID")) {
          reply = dbus_message_new_method_return(m);
          const char* path = "/org/freedesktop/login1/session/_31";
          dbus_message_append_args(reply, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID);
        } else if (dbus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
          reply = dbus_message_new_method_return(m);
          DBusMessageIter it, var;
          dbus_message_iter_init_append(reply, &it);
          dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "b", &var);
          // libdbus reads a 32-bit dbus_bool_t through the pointer, so a C++ bool would be too
          // small.
          dbus_bool_t b = locked.load() ? TRUE : FALSE;
          dbus_message_iter_append_basic(&var, DBUS_TYPE_BOOLEAN, &b);
          dbus_message_iter_close_container(&it, &var);
        }
        if (reply != nullptr) {
          dbus_connection_send(bus_, reply, nullptr);
          dbus_message_unref(reply);
        }
        dbus_message_unref(m);
      }
    }
  }

  tavix::test::ChildProcess daemon_;
  std::string address_;
  DBusConnection* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tavix::platform::input
