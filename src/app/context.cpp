#include "app/context.hpp"

#include "commands/app_info.hpp"


namespace tavix::app {

namespace {

// Connects to the shell, shows which window this is, and reports the first
// paint like the real front end does.
constexpr std::string_view kPlaceholderPage = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'">
<title>Tavix</title>
<style>
  html, body { margin: 0; height: 100%; font-family: sans-serif; background: #101418; color: #e8eef4; }
  main { display: flex; flex-direction: column; align-items: center; justify-content: center; height: 100%; gap: 8px; }
  small { opacity: 0.6; }
</style>
<script defer src="/__tavix/qwebchannel.js"></script>
<script defer src="/__tavix/placeholder.js"></script>
</head>
<body><main><h1>Tavix</h1><small id="label">connecting…</small></main></body>
</html>
)html";

constexpr std::string_view kPlaceholderScript = R"js((function () {
  'use strict';
  var pending = new Map();
  window.__tavixEvents = [];
  window.__tavixReady = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      var tavix = channel.objects.tavix;
      tavix.event.connect(function (name, payloadJson) {
        window.__tavixEvents.push({ name: name, payload: JSON.parse(payloadJson || 'null') });
      });
      window.__tavixInvoke = function (name, args) {
        return new Promise(function (done, failed) {
          tavix.invoke(name, JSON.stringify(args || {}), function (reply) {
            var envelope = JSON.parse(reply);
            if ('error' in envelope) failed(envelope.error); else done(envelope.ok);
          });
        });
      };
      var shown = document.getElementById('label');
      if (shown) shown.textContent = 'window ' + tavix.label;
      resolve(tavix.label);
      requestAnimationFrame(function () {
        window.__tavixInvoke('frontend_ready', { windowLabel: tavix.label }).catch(function () {});
      });
    });
  });
})();
)js";

}  // namespace

std::optional<shell::Asset> placeholder_asset(std::string_view path) {
  if (path == "__tavix/placeholder.js") return shell::Asset{"text/javascript", std::string(kPlaceholderScript)};
  if (path.size() > 5 && path.substr(path.size() - 5) == ".html")
    return shell::Asset{"text/html; charset=utf-8", std::string(kPlaceholderPage)};
  return std::nullopt;
}

shell::AppContext generate_context() {
  shell::AppContext context;
  context.identifier = "com.tavix.app";
  context.version = app_info::kVersion;

  shell::WindowSpec main;
  main.label = "main";
  main.page = "index.html";
  main.title = "Tavix";
  main.width = 400;
  main.height = 640;
  main.min_width = 380;
  main.min_height = 360;
  main.visible = false;
  main.decorations = false;
  context.windows.push_back(main);

  // Hook for the embedded front end: once its asset library is linked in,
  // look paths up there first and fall back to the placeholder.
  context.assets = placeholder_asset;
  return context;
}

}  // namespace tavix::app
