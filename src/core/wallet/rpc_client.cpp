/*
 * Sends one JSON-RPC request per call over plain HTTP and turns the reply into a JSON value or an
 * error. RpcClient::Call splits the endpoint URL, builds the body and gives both to an Exchange,
 * whose steps all share a single time limit; DecodeReply then separates the node's result from its
 * error. Only the URL and the default timeout outlive a call.
 */
#include "core/wallet/rpc_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/common/json_depth.hpp"
#include "core/wallet/json_text.hpp"
#include "core/wallet/printable.hpp"

namespace orvane::wallet {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// host is kept without IPv6 brackets, as make_address and the resolver take it; port is unchecked
// text; target starts with '/'.
struct Endpoint {
  std::string host;
  std::string port;
  std::string target;
};

Result<Endpoint> ParseUrl(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) {
    return Fail(Errorf("unsupported endpoint \"{}\": want http://host[:port][/path]", url));
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Endpoint ep;
  ep.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!authority.empty() && authority.front() == '[') {  // [::1]:8545
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("invalid host in endpoint \"{}\"", url));
    ep.host = std::string(authority.substr(1, close - 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') {
      return Fail(Errorf("invalid host in endpoint \"{}\"", url));
    }
    ep.port = authority.empty() ? "80" : std::string(authority.substr(1));
  } else {
    size_t colon = authority.rfind(':');
    ep.host = std::string(authority.substr(0, colon));
    ep.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  }
  if (ep.host.empty() || ep.port.empty()) {
    return Fail(Errorf("invalid host in endpoint \"{}\"", url));
  }
  return ep;
}

// Puts back the brackets ParseUrl removed and leaves out port 80, HTTP's default: "::1" with
// "8545" becomes "[::1]:8545".
std::string HostHeader(const Endpoint& ep) {
  std::string host = ep.host.find(':') != std::string::npos ? "[" + ep.host + "]" : ep.host;
  return ep.port == "80" ? host : host + ":" + ep.port;
}

// One exchange on its own io_context. The steps chain through their completion handlers;
// Run() drives them until the reply is complete or the deadline passes.
class Exchange {
 public:
  // Keeps ep by reference, so ep must outlive the exchange; Call holds it in a local declared
  // earlier. The body limit is set here because the header read already checks Content-Length
  // against it.
  Exchange(const Endpoint& ep, std::string body) : ep_(ep), resolver_(ioc_), stream_(ioc_) {
    req_ = {http::verb::post, ep.target, 11};
    req_.set(http::field::host, HostHeader(ep));
    req_.set(http::field::content_type, "application/json");
    req_.set(http::field::user_agent, "orvane-wallet");
    req_.body() = std::move(body);
    req_.prepare_payload();
    parser_.body_limit(kMaxReplyBytes);
  }

  Result<std::string> Run(std::chrono::milliseconds timeout) {
    // A literal address needs no resolver, and so no resolver thread: the common case of a
    // node on this machine stays cheap.
    beast::error_code ec;
    auto ip = asio::ip::make_address(ep_.host, ec);
    uint16_t port = 0;
    auto [end, parse_ec] = std::from_chars(ep_.port.data(), ep_.port.data() + ep_.port.size(), port);
    if (!ec && parse_ec == std::errc() && end == ep_.port.data() + ep_.port.size()) {
      OnResolve(tcp::resolver::results_type::create(tcp::endpoint(ip, port), ep_.host, ep_.port));
    } else {
      resolver_.async_resolve(ep_.host, ep_.port,
                              [this](beast::error_code ec, tcp::resolver::results_type results) {
                                if (ec) return Finish(ConnectError(ec));
                                OnResolve(results);
                              });
    }
    // Returns early once the chain has ended and no work is left; done_ still false afterwards
    // means the deadline passed.
    ioc_.run_for(timeout);
    if (!done_) {
      // Set before cancelling, so that Finish ignores the aborted handlers. Which step is pending
      // is unknown here, hence both the resolver and the socket are stopped.
      timed_out_ = true;
      resolver_.cancel();
      beast::error_code ignored;
      stream_.socket().close(ignored);  // completes the pending step with operation_aborted
      ioc_.restart();
      // Lets the aborted handlers complete while the members they reach through this still exist.
      ioc_.run();
      // 30000 gives "30s", 1500 gives "1500ms".
      std::string what = timeout.count() % 1000 == 0
                             ? fmt::format("no reply within {}s", timeout.count() / 1000)
                             : fmt::format("no reply within {}ms", timeout.count());
      if (header_read_) return Fail(Wrap(Error::New(what), "failed to read response"));
      return Fail(Wrap(Error::New(what), "connection failed"));
    }
    if (err_) return Fail(err_);
    // The status code is not consulted; a reply with any status goes to DecodeReply by its body.
    return parser_.release().body();
  }

 private:
  Error ConnectError(const beast::error_code& ec) const {
    return Wrap(Errorf("{}:{}: {}", ep_.host, ep_.port, ec.message()), "connection failed");
  }

  static Error TooLarge() {
    return Wrap(Errorf("reply larger than {} bytes", kMaxReplyBytes), "failed to read response");
  }

  // Ends the chain by starting no further step, which leaves ioc_ without work. An empty err means
  // success.
  void Finish(Error err) {
    if (timed_out_) return;
    done_ = true;
    err_ = std::move(err);
  }

  // Each step starts the next from its own handler and every failure goes to Finish, so one step
  // is pending at a time. Failures up to and including the header count as "connection failed",
  // apart from an oversized reply; later ones count as "failed to read response".
  void OnResolve(const tcp::resolver::results_type& results) {
    stream_.async_connect(results, [this](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return Finish(ConnectError(ec));
      http::async_write(stream_, req_, [this](beast::error_code ec, size_t) {
        if (ec) return Finish(ConnectError(ec));
        http::async_read_header(stream_, buffer_, parser_, [this](beast::error_code ec, size_t) {
          // A Content-Length past the limit is refused with the header.
          if (ec == http::error::body_limit) return Finish(TooLarge());
          if (ec) return Finish(ConnectError(ec));
          header_read_ = true;
          http::async_read(stream_, buffer_, parser_, [this](beast::error_code ec, size_t) {
            // A reply that declares no length, such as a chunked one, shows its size only while
            // the body is read.
            if (ec == http::error::body_limit) return Finish(TooLarge());
            if (ec) return Finish(Wrap(Error::New(ec.message()), "failed to read response"));
            beast::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            Finish(Error());
          });
        });
      });
    });
  }

  const Endpoint& ep_;
  // Declared before resolver_ and stream_, which are built on it and must be destroyed first.
  asio::io_context ioc_;
  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  http::request<http::string_body> req_;
  // Shared by both reads: the header read may already have taken in the start of the body.
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  bool done_ = false;
  bool timed_out_ = false;
  bool header_read_ = false;
  Error err_;
};

// The JSON reader's message without its "[json.exception.parse_error.101] " tag. It quotes
// the reply's bytes ("last read: ..."), so it is made printable.
std::string ParseErrorText(const nlohmann::json::exception& e) {
  std::string_view what = e.what();
  size_t close = what.find("] ");
  if (!what.empty() && what.front() == '[' && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return PrintableText(what);
}

// Checks the depth on the raw text, before the parser sees it. A non-null "error" wins over any
// "result"; {"error":null,"result":"0x1"} yields "0x1", and an object with neither yields null.
Result<nlohmann::json> DecodeReply(const std::string& body) {
  if (!JsonDepthWithin(body)) {
    return Fail(Wrap(Error::New("JSON nested too deeply"), "failed to parse response"));
  }
  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Wrap(Error::New(ParseErrorText(e)), "failed to parse response"));
  }
  if (reply.is_null()) return nlohmann::json();
  if (!reply.is_object()) {
    return Fail(Wrap(Error::New("reply is not a JSON object"), "failed to parse response"));
  }
  auto error = reply.find("error");
  if (error != reply.end() && !error->is_null()) {
    if (!error->is_object()) {
      return Fail(Wrap(Error::New("\"error\" is not an object"), "failed to parse response"));
    }
    auto message = error->find("message");
    const nlohmann::json none;
    return Fail(Errorf("RPC error: {}",
                       PrintableText(JsonValueText(message == error->end() ? none : *message))));
  }
  auto result = reply.find("result");
  if (result == reply.end()) return nlohmann::json();
  return *result;
}

}  // namespace

std::string RpcUrlFromEnvironment() {
  const char* url = std::getenv(kRpcUrlVariable);
  if (url == nullptr || *url == '\0') return std::string(kDefaultRpcUrl);
  return url;
}

// The id can be constant because each request has a connection to itself; DecodeReply does not
// look at it.
std::string RpcRequestBody(std::string_view method, const nlohmann::json& params) {
  nlohmann::json body = nlohmann::json::object();
  body["id"] = 1;
  body["jsonrpc"] = "2.0";
  body["method"] = std::string(method);
  body["params"] = params;
  return JsonCompact(body);
}

Result<BigInt> ParseQuantity(const nlohmann::json& value) {
  const std::string* text = value.get_ptr<const std::string*>();
  // get_ptr gives null for anything but a string, so JSON numbers are refused too; the prefix must
  // be a lower-case "0x".
  if (text == nullptr || text->substr(0, 2) != "0x") {
    // A long value is cut: the start is enough to recognise it.
    std::string shown = JsonValueText(value).substr(0, 80);
    return Fail(Errorf("not a hex quantity: {}", PrintableText(shown)));
  }
  std::string_view digits = std::string_view(*text).substr(2);
  if (digits.empty()) return BigInt(0);
  // Checked before the conversion, so its cost stays bounded; leading zeros count as digits.
  if (digits.size() > kMaxQuantityDigits) {
    return Fail(Errorf("number longer than {} digits", kMaxQuantityDigits));
  }
  auto value_read = BigInt::FromHex(digits);
  if (!value_read) return Fail(Errorf("not a hex quantity: {}", PrintableText(*text)));
  return *std::move(value_read);
}

RpcClient::RpcClient(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout) {}

Result<nlohmann::json> RpcClient::Call(std::string_view method, const nlohmann::json& params,
                                       std::optional<std::chrono::milliseconds> timeout) {
  auto ep = ParseUrl(url_);
  if (!ep) return Fail(Wrap(ep.error(), "connection failed"));
  Exchange exchange(*ep, RpcRequestBody(method, params));
  auto body = exchange.Run(timeout.value_or(timeout_));
  if (!body) return Fail(body.error());
  return DecodeReply(*body);
}

}  // namespace orvane::wallet
