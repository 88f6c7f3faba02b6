#include "platform/input/secure_desktop.hpp"

#include <dbus/dbus.h>
#include <unistd.h>

namespace tavix::platform::input {

// logind's `LockedHint` of the session our process belongs to. No system
// bus, no logind, or no session for our pid: unlocked. A logind that is
// there but does not answer in time counts as locked: on a loaded machine a
// slow answer must not let input through a locked screen.
bool logind_session_locked() {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
  if (bus == nullptr) {
    dbus_error_free(&err);
    return false;
  }
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  bool locked = false;
  bool unanswered = false;
  auto call = [&](DBusMessage* m) -> DBusMessage* {
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, m, 1000, &err);
    dbus_message_unref(m);
    if (reply == nullptr) {
      if (dbus_error_has_name(&err, DBUS_ERROR_NO_REPLY) || dbus_error_has_name(&err, DBUS_ERROR_TIMEOUT))
        unanswered = true;
      dbus_error_free(&err);
    }
    return reply;
  };
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.login1", "/org/freedesktop/login1",
                                                "org.freedesktop.login1.Manager", "GetSessionByPID");
  const dbus_uint32_t pid = static_cast<dbus_uint32_t>(getpid());
  dbus_message_append_args(m, DBUS_TYPE_UINT32, &pid, DBUS_TYPE_INVALID);
  if (DBusMessage* reply = call(m)) {
    const char* path = nullptr;
    if (dbus_message_get_args(reply, &err, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID) && path != nullptr) {
      DBusMessage* get = dbus_message_new_method_call("org.freedesktop.login1", path, "org.freedesktop.DBus.Properties",
                                                      "Get");
      const char* iface = "org.freedesktop.login1.Session";
      const char* prop = "LockedHint";
      dbus_message_append_args(get, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &prop, DBUS_TYPE_INVALID);
      if (DBusMessage* value = call(get)) {
        DBusMessageIter it, var;
        if (dbus_message_iter_init(value, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
          dbus_message_iter_recurse(&it, &var);
          if (dbus_message_iter_get_arg_type(&var) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t b = FALSE;
            dbus_message_iter_get_basic(&var, &b);
            locked = b != FALSE;
          }
        }
        dbus_message_unref(value);
      }
    } else {
      dbus_error_free(&err);
    }
    dbus_message_unref(reply);
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return locked || unanswered;
}

bool SecureDesktop::is_default(std::uint32_t target_pid) {
  const auto now = Clock::now();
  if (!valid_ || now - at_ > kCacheFor) {
    locked_ = session_locked_ ? session_locked_() : logind_session_locked();
    grabbed_ = tree_.display().keyboard_grabbed();
    top_pid_ = 0;
    if (grabbed_) {
      for (WindowId top : tree_.display().children_top_first(tree_.root())) {
        auto a = tree_.attributes(top);
        if (!a || !a->viewable) continue;
        top_pid_ = tree_.pid_of(tree_.client_of(top));
        break;
      }
    }
    at_ = now;
    valid_ = true;
  }
  if (locked_) return false;
  // A grab by the target's own client while its window is on top is its
  // own open menu, not a secure prompt.
  if (grabbed_ && !(target_pid != 0 && top_pid_ == target_pid)) return false;
  return true;
}

}  // namespace tavix::platform::input
