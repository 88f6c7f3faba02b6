/*
 * Serves HTTP on a loopback port with blocking calls: one thread accepts, and each connection gets
 * a thread of its own that reads, records and answers requests in turn. The threads share Impl,
 * whose mutex guards the handler, the recorded requests and the lists needed for shutdown. They
 * hold Impl by bare pointer, so the destructor joins them all before it is freed.
 */
#include "tavix_test/http_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

namespace tavix::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct LoopbackHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  mutable std::mutex mutex;
  Handler handler;
  std::vector<HttpRequest> seen;
  std::vector<std::thread> connections;
  std::thread accept_thread;
  std::vector<std::shared_ptr<tcp::socket>> open_sockets;
  bool stopping = false;
  std::uint16_t port = 0;

  void serve(std::shared_ptr<tcp::socket> socket) {
    // Kept across requests, because one read may already take in the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(*socket, buffer, req, ec);
      // Also the normal way out: the client closing, or the destructor shutting the socket down,
      // ends the read with an error.
      if (ec) return;
      HttpRequest r;
      r.method = std::string(req.method_string());
      r.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Names are stored in lower case, so look them up that way; of a repeated header the last
        // value stays.
        r.headers[name] = std::string(field.value());
      }
      r.body = req.body();
      Handler h;
      {
        std::lock_guard lock(mutex);
        seen.push_back(r);
        // The handler is copied and then runs unlocked, so it may call requests() or set_handler()
        // without deadlock. Connections may run it at the same time, so state it shares needs its
        // own guard.
        h = handler;
      }
      HttpResponse out = h ? h(r) : HttpResponse{404, "", "text/plain", {}};
      http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
      res.set(http::field::content_type, out.content_type);
      // Set after the content type, so a Content-Type among the handler's headers replaces it.
      for (const auto& [k, v] : out.headers) res.set(k, v);
      res.keep_alive(req.keep_alive());
      res.body() = out.body;
      res.prepare_payload();
      http::write(*socket, res, ec);
      if (ec || !req.keep_alive()) {
        socket->shutdown(tcp::socket::shutdown_both, ec);
        return;
      }
    }
  }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system choose a free port, which is read back once bound.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([impl = impl_.get()] {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(impl->io);
      beast::error_code ec;
      impl->acceptor.accept(*socket, ec);
      // Checking `stopping` and adding the socket under one lock leaves no gap: the destructor
      // either finds the socket to shut down or this loop sees the flag.
      std::lock_guard lock(impl->mutex);
      if (impl->stopping || ec) return;
      impl->open_sockets.push_back(socket);
      impl->connections.emplace_back([impl, socket] { impl->serve(socket); });
    }
  });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    beast::error_code ec;
    for (auto& s : impl_->open_sockets) s->shutdown(tcp::socket::shutdown_both, ec);
  }
  // A blocking accept is not woken by closing the acceptor from another
  // thread; a last connection wakes it, and it then sees `stopping`.
  {
    beast::error_code ec;
    asio::io_context poke_io;
    tcp::socket poke(poke_io);
    poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  if (impl_->accept_thread.joinable()) impl_->accept_thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  // No lock is needed: with the accept thread joined, the list can no longer grow. A handler still
  // running holds up destruction until it returns.
  for (auto& t : impl_->connections) t.join();
}

std::uint16_t LoopbackHttpServer::port() const { return impl_->port; }

std::string LoopbackHttpServer::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

void LoopbackHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

}  // namespace tavix::test
