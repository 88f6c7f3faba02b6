#pragma once
// A Backend wired to a test's own environment, settings, runtime and
// recorded waits, so nothing sleeps and nothing reads the real environment.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "services/rooms/server_settings.hpp"
#include "services/transport/backend_http.hpp"
#include "tavix_test/log_capture.hpp"
#include "tavix_test/temp_dir.hpp"

namespace tavix::test {

class BackendTest : public TempDirTest {
 protected:
  void SetUp() override { settings.init(dir()); }

  // A fresh Backend reading the fixture's environment map (read once when
  // the client is built, like the process's).
  transport::backend_http::Backend& backend() {
    if (!backend_) {
      transport::backend_http::Options o;
      o.env = [this](std::string_view name) -> std::optional<std::string> {
        std::lock_guard lock(env_mutex);
        auto it = env.find(std::string(name));
        if (it == env.end()) return std::nullopt;
        return it->second;
      };
      o.settings = &settings;
      o.built_in_origin = built_in;
      o.built_in_invite_origin = "https://invite.example";
      o.policy = policy;
      o.runtime = &runtime;
      o.sleep = [this](std::chrono::milliseconds d) -> Task<void> {
        {
          std::lock_guard lock(env_mutex);
          waits.push_back(d);
        }
        clocks.advance(d);
        co_return;
      };
      backend_ = std::make_unique<transport::backend_http::Backend>(std::move(o));
    }
    return *backend_;
  }

  // The next backend() builds a new Backend from the fixture's fields.
  void rebuild_backend() { backend_.reset(); }

  template <class T>
  T run(Task<T> task) {
    return runtime.block_on(std::move(task));
  }

  std::vector<std::chrono::milliseconds> recorded_waits() {
    std::lock_guard lock(env_mutex);
    return waits;
  }

  std::mutex env_mutex;
  std::map<std::string, std::string> env;
  std::string built_in;
  transport::backend_http::RetryPolicy policy;
  server_settings::Store settings;
  ManualClocks clocks;
  std::vector<std::chrono::milliseconds> waits;
  LogCapture logs;
  Runtime runtime{Runtime::Options{2, 4, "backend-test"}};

 private:
  std::unique_ptr<transport::backend_http::Backend> backend_;
};

}  // namespace tavix::test
