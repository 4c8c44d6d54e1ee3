// A stand-in for the node's JSON-RPC endpoint on a loopback port: it answers each POST with
// the reply its handler builds from the request and keeps every request it received.
// Serves one connection at a time on its own thread; safe to query from the test thread.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testutil {

class FakeRpcNode {
 public:
  // Given the parsed request body, returns the whole reply object.
  using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;

  explicit FakeRpcNode(Handler handler)
      : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}), handler_(std::move(handler)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRpcNode() {
    stopping_ = true;
    // A connection of our own wakes the blocking accept.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket wake(ioc);
    boost::system::error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  FakeRpcNode(const FakeRpcNode&) = delete;
  FakeRpcNode& operator=(const FakeRpcNode&) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  std::vector<nlohmann::json> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  static nlohmann::json Result(nlohmann::json result) {
    return {{"jsonrpc", "2.0"}, {"id", 1}, {"result", std::move(result)}};
  }
  static nlohmann::json Failure(const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32000}, {"message", message}}}};
  }

 private:
  void serve() {
    namespace http = boost::beast::http;
    while (!stopping_) {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) continue;
      nlohmann::json body = nlohmann::json::parse(req.body(), nullptr, false);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(body);
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.body() = handler_(body).dump();
      res.prepare_payload();
      http::write(socket, res, ec);
      socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<nlohmann::json> requests_;  // guarded by mu_
};

}  // namespace orvane::testutil
