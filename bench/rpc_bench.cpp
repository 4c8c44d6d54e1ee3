// JSON-RPC server round trips against a real node core over loopback:
//   rpc_http_block_number   keep-alive HTTP, "orvane_blockNumber", 1 and 16 connections
//   rpc_http_block_number_observed  the same with every call counted in the Prometheus metrics
//                           and 100 idle WebSocket subscribers: what they cost the request path
//   rpc_http_get_balance    keep-alive HTTP, "orvane_getBalance" of a funded account
//   rpc_ws_block_number     sequential WebSocket round trips
//   rpc_http_send_raw_tx    signed raw transactions admitted to the pool, 16 clients at once,
//                           each sending for 40 funded keys, signed as the wallet signs
//   rpc_write_block_view    the JSON text of a block view with 100 transactions
//   rpc_notify_new_block    a new head pushed to 1 and to 1,000 WebSocket subscribers: time
//                           from the commit (the notifier called) to each subscriber's read
// Latency percentiles (p50_us, p99_us) are reported for the single-connection cases and, over
// every subscriber and block, for the notifications; "missed" counts notifications that never
// arrived.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/blockchain/chain.hpp"
#include "core/common/hex.hpp"
#include "core/consensus/pos.hpp"
#include "core/crypto/keys.hpp"
#include "core/mempool/mempool.hpp"
#include "core/state/state_db.hpp"
#include "core/types/codec.hpp"
#include "core/storage/chain_db.hpp"
#include "core/storage/kv_store.hpp"
#include "rpc/api.hpp"
#include "rpc/notifier.hpp"
#include "rpc/server.hpp"

namespace {

using namespace orvane;
namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Also the thread count of rpc_http_send_raw_tx, whose thread index selects a row of Node::rawTxs,
// so the rows built and the threads run must stay equal in number.
constexpr int kSenders = 16;
constexpr int kKeysPerSender = 40;  // each key stays under the pool's pending cap per sender
// Spread over 40 keys, 2000 transactions give each key the nonces 0 to 49.
constexpr int kTxsPerSender = 2000;

// The same seed gives the same key on every run. The first byte differs from the 0x43 used for the
// sender keys in Node, so the two groups cannot share a private key.
crypto::KeyPair KeyFromSeed(uint8_t seed) {
  std::array<uint8_t, 32> priv{};
  priv[0] = 0x42;
  priv[31] = seed;
  return *crypto::KeyPairFromPrivateKey(priv);
}

// One node core and its server, made on first use and kept for the whole run.
struct Node {
  Node() {
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/orvane-rpc-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    store = std::move(*storage::NewKVStore(dir + "/chaindb"));
    cdb = std::make_unique<storage::ChainDB>(*store);
    blockchain::Genesis gen;
    // The faucet is the account whose balance is queried, the recipient of the raw transactions
    // and the single validator.
    gen.Alloc[faucet.Address().Hex()] = {"1000000000000000000000000", ""};
    std::vector<crypto::KeyPair> keys;
    for (int k = 0; k < kSenders * kKeysPerSender; ++k) {
      std::array<uint8_t, 32> priv{};
      priv[0] = 0x43;
      // There are 640 keys, more than one byte can number, so the index takes two bytes: k = 300
      // is stored as 1 and 44.
      priv[30] = static_cast<uint8_t>(k >> 8);
      priv[31] = static_cast<uint8_t>(k);
      keys.push_back(*crypto::KeyPairFromPrivateKey(priv));
      gen.Alloc[keys.back().Address().Hex()] = {"1000000000000000000", ""};
    }
    // The genesis allocation has to be complete by now, since the chain is opened from it.
    chain = std::move(*blockchain::OpenBlockchain(*cdb, sdb, gen));
    auto v = std::make_shared<consensus::Validator>();
    v->Address = faucet.Address();
    v->Stake = 100000;
    vs.Add(v);
    api = std::make_unique<rpc::API>(*chain, sdb, mp, nullptr, engine, &faucet);
    // Port 0 lets the system pick a free port, so a run does not collide with another listener.
    srv = std::make_unique<rpc::Server>("127.0.0.1:0", 2);
    // Methods are registered before the server starts, so the first request already finds them.
    api->RegisterAll(srv->Methods());
    (void)srv->Start();  // a failure is logged, and every case then fails to connect
    // Read only after Start, because the system assigns the number when the server binds.
    port = srv->Port();

    // Raw transactions for the submission case: each client's keys in turn, in nonce order,
    // signed over the wallet's hash (its numbering gives Address the first number).
    types::TypeRegistry walletNumbering;
    walletNumbering.Ensure(types::TypeId::kAddress);
    for (int s = 0; s < kSenders; ++s) {
      std::vector<std::string> bodies;
      for (int n = 0; n < kTxsPerSender; ++n) {
        // Each sender owns a block of 40 consecutive keys and cycles through it. For s = 2 and n =
        // 85 the key is 80 + 5 = 85 and the nonce is 85 / 40 = 2, the third transaction of that
        // key.
        const crypto::KeyPair& key = keys[s * kKeysPerSender + n % kKeysPerSender];
        types::Transaction tx;
        tx.From = key.Address();
        tx.To = faucet.Address();
        tx.Value = BigInt(1);
        tx.Nonce = static_cast<uint64_t>(n / kKeysPerSender);
        tx.GasLimit = 21000;
        tx.GasPrice = 1;
        tx.Signature = crypto::Sign(key, types::TxHash(walletNumbering, tx));
        bodies.push_back(R"({"jsonrpc":"2.0","method":"orvane_sendRawTransaction","params":["0x)" +
                         HexEncode(*types::Encode(tx)) + R"("],"id":1})");
      }
      rawTxs.push_back(std::move(bodies));
    }
  }
  // The server is stopped before the objects its handlers work on are destroyed. The error_code
  // overload keeps a failed removal from throwing out of the destructor.
  ~Node() {
    srv->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Declaration order matters here: poolState is built on sdb, mp on poolState, and engine on vs
  // and em. Destruction runs in reverse, so srv goes before api, and chain before cdb and store.
  std::string dir;
  crypto::KeyPair faucet = KeyFromSeed(1);
  std::unique_ptr<storage::KVStore> store;
  std::unique_ptr<storage::ChainDB> cdb;
  state::StateDB sdb;
  std::unique_ptr<blockchain::Blockchain> chain;
  mempool::StateDBReader poolState{sdb};
  mempool::Mempool mp{poolState, mempool::Policy{.MaxSize = 1 << 22}};
  consensus::ValidatorSet vs;
  consensus::EpochManager em{100};
  consensus::PoSEngine engine{vs, em, 0};
  std::unique_ptr<rpc::API> api;
  std::unique_ptr<rpc::Server> srv;
  uint16_t port = 0;
  // Indexed by sender, then by sending order. It is filled in the constructor and only read
  // afterwards, so the client threads share it without a lock.
  std::vector<std::vector<std::string>> rawTxs;
};

// Initialization of a local static is done once even when 16 threads arrive together; the others
// wait for it. Callers reach this before their timed loop, which keeps the set-up out of the
// results.
Node& TheNode() {
  static Node node;
  return node;
}

// No Connection header is needed, since HTTP/1.1 keeps the connection open by default.
std::string HttpRequest(const std::string& body) {
  return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A minimal keep-alive HTTP client: writes a prepared request, reads one reply by its length.
class HttpConn {
 public:
  // Connecting blocks and throws on failure. Without no_delay, the system could hold back small
  // writes and add that wait to the measured latency.
  explicit HttpConn(uint16_t port) : sock_(ioc_) {
    sock_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    sock_.set_option(tcp::no_delay(true));
  }
  // Returns false on a failed exchange.
  bool RoundTrip(const std::string& request) {
    boost::system::error_code ec;
    net::write(sock_, net::buffer(request), ec);
    if (ec) return false;
    size_t headerEnd;
    // A read may end anywhere, even inside the headers, so reading goes on until the blank line is
    // in the buffer.
    while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return false;
    }
    size_t cl = buf_.find("Content-Length: ");
    if (cl == std::string::npos || cl > headerEnd) return false;
    // 16 is the length of "Content-Length: ", and parsing stops at the carriage return after the
    // digits.
    size_t len = std::stoul(buf_.substr(cl + 16, 12));
    // With the blank line found at offset 100 and a length of 45, the reply ends at 100 + 4 + 45 =
    // 149.
    size_t total = headerEnd + 4 + len;
    while (buf_.size() < total) {
      if (!readMore()) return false;
    }
    // A JSON-RPC error can arrive with HTTP status 200, so the body is searched for an error
    // member as well.
    ok_ = buf_.compare(0, 12, "HTTP/1.1 200") == 0 &&
          buf_.find("\"error\"", headerEnd) == std::string::npos;
    // Only this reply is removed; bytes beyond it stay for the next call.
    buf_.erase(0, total);
    return ok_;
  }

 private:
  // Blocks until at least one byte arrives. A connection closed by the server shows up as an error
  // and so returns false.
  bool readMore() {
    char tmp[16384];
    boost::system::error_code ec;
    size_t n = sock_.read_some(net::buffer(tmp), ec);
    if (ec) return false;
    buf_.append(tmp, n);
    return true;
  }

  net::io_context ioc_;
  tcp::socket sock_;
  std::string buf_;
  bool ok_ = false;
};

// Sorts the caller's samples in place. With 1000 samples, p50 is element 500 and p99 is element
// 990; with none, no counters are set.
void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Each benchmark thread runs this with its own connection, opened before the timed loop. Single
// samples are kept only with one thread; with more, the result is the throughput.
void RunHttp(benchmark::State& state, const std::string& body) {
  Node& node = TheNode();
  HttpConn conn(node.port);
  const std::string req = HttpRequest(body);
  std::vector<double> us;
  // Room for 1,048,576 samples up front keeps reallocation out of the timed loop until that many
  // are taken.
  us.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!conn.RoundTrip(req)) {
      state.SkipWithError("round trip failed");
      break;
    }
    if (state.threads() == 1) {
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.threads() == 1) ReportPercentiles(state, us);
}

void rpc_http_block_number(benchmark::State& state) {
  RunHttp(state, R"({"jsonrpc":"2.0","method":"orvane_blockNumber","id":1})");
}
// Real time is used because a client thread spends much of a round trip waiting, which CPU time
// would not show.
BENCHMARK(rpc_http_block_number)->Threads(1)->Threads(16)->UseRealTime();

void rpc_http_block_number_observed(benchmark::State& state) {
  Node& node = TheNode();
  static metrics::Metrics m;
  static std::vector<std::unique_ptr<beast::websocket::stream<tcp::socket>>> subscribers;
  static net::io_context ioc;
  // The library may call this function several times, and the statics make the set-up happen once.
  // Thread 0 does it alone; the other threads wait at the start of the timed loop until it gets
  // there.
  if (state.thread_index() == 0 && subscribers.empty()) {
    node.srv->Methods().SetMetrics(&m);
    for (int i = 0; i < 100; ++i) {
      auto ws = std::make_unique<beast::websocket::stream<tcp::socket>>(ioc);
      ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), node.port));
      ws->handshake("127.0.0.1", "/ws");
      ws->write(net::buffer(std::string(R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["newBlocks"],"id":1})")));
      beast::flat_buffer reply;
      // Waiting for the reply means the server has handled the subscription before any timing
      // starts.
      ws->read(reply);
      subscribers.push_back(std::move(ws));
    }
  }
  RunHttp(state, R"({"jsonrpc":"2.0","method":"orvane_blockNumber","id":1})");
}
BENCHMARK(rpc_http_block_number_observed)->Threads(1)->Threads(16)->UseRealTime();

void rpc_http_get_balance(benchmark::State& state) {
  RunHttp(state, R"({"jsonrpc":"2.0","method":"orvane_getBalance","params":[")" +
                     TheNode().faucet.Address().Hex() + R"("],"id":1})");
}
BENCHMARK(rpc_http_get_balance)->Threads(1)->Threads(16)->UseRealTime();

void rpc_ws_block_number(benchmark::State& state) {
  Node& node = TheNode();
  net::io_context ioc;
  beast::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), node.port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.handshake("127.0.0.1", "/ws");
  const std::string req = R"({"jsonrpc":"2.0","method":"orvane_blockNumber","id":1})";
  beast::flat_buffer buf;
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    ws.write(net::buffer(req));
    ws.read(buf);
    // A read appends to the buffer, so it is emptied after each message.
    buf.clear();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations());
  ReportPercentiles(state, us);
  beast::error_code ec;
  // Passing an error code keeps a failed close from throwing after the results are in.
  ws.close(beast::websocket::close_code::normal, ec);
}
BENCHMARK(rpc_ws_block_number)->UseRealTime();

void rpc_http_send_raw_tx(benchmark::State& state) {
  Node& node = TheNode();
  HttpConn conn(node.port);
  // Each thread sends its own keys' transactions over one connection, so the nonces of a key go
  // out in order.
  const auto& bodies = node.rawTxs[static_cast<size_t>(state.thread_index())];
  std::vector<std::string> reqs;
  reqs.reserve(bodies.size());
  for (const auto& b : bodies) reqs.push_back(HttpRequest(b));
  size_t i = 0;
  for (auto _ : state) {
    // The size test comes first, so the index never runs past the prepared requests.
    if (i == reqs.size() || !conn.RoundTrip(reqs[i++])) {
      state.SkipWithError("submission failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// The fixed count matches the prepared transactions, so each is sent once, and the library does
// not rerun the case to find a suitable number of iterations.
BENCHMARK(rpc_http_send_raw_tx)->Threads(kSenders)->Iterations(kTxsPerSender)->UseRealTime();

void rpc_write_block_view(benchmark::State& state) {
  types::Block block;
  block.Header = std::make_shared<types::BlockHeader>();
  block.Header->Height = 12345;
  for (int i = 0; i < 100; ++i) {
    auto tx = std::make_shared<types::Transaction>();
    tx->Nonce = static_cast<uint64_t>(i);
    tx->Value = BigInt(1);
    block.Transactions.push_back(tx);
  }
  // Building the view and writing its text are both timed, including the growth of a fresh output
  // string.
  for (auto _ : state) {
    rpc::Response resp;
    resp.Result = rpc::BlockToJSON(block);
    resp.ID = 1.0;
    std::string out;
    rpc::AppendResponse(out, resp);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(rpc_write_block_view);

void rpc_notify_new_block(benchmark::State& state) {
  const auto subscribers = static_cast<size_t>(state.range(0));
  rpc::Server srv("127.0.0.1:0", 2);
  // Start returns a value that tests true on failure.
  if (srv.Start()) {
    state.SkipWithError("cannot listen");
    return;
  }
  rpc::Notifier notifier(srv.Subscriptions());
  net::io_context ioc;
  using Ws = beast::websocket::stream<tcp::socket>;
  std::vector<std::unique_ptr<Ws>> clients;
  for (size_t i = 0; i < subscribers; ++i) {
    auto ws = std::make_unique<Ws>(ioc);
    ws->next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), srv.Port()));
    ws->handshake("127.0.0.1", "/ws");
    ws->write(net::buffer(std::string(R"({"jsonrpc":"2.0","method":"orvane_subscribe","params":["newBlocks"],"id":1})")));
    beast::flat_buffer reply;
    // Taking the subscription reply here leaves only later messages for the asynchronous reads,
    // which look for a height in them.
    ws->read(reply);
    clients.push_back(std::move(ws));
  }

  // Block n is committed at commit[n]; every subscriber's read of it is one latency.
  constexpr size_t kMaxBlocks = 1 << 16;
  // Allocated in full so that it never moves while the reader thread looks up times. Slots would
  // be reused after 65,536 blocks, far more than the 500 or 30 run here.
  std::vector<Clock::time_point> commit(kMaxBlocks);
  std::vector<double> us;
  us.reserve(1 << 20);
  std::atomic<uint64_t> received{0};
  std::vector<beast::flat_buffer> buffers(subscribers);
  // Handles one message, then starts the next read on the same client, so a client has one read
  // pending at a time. The index is captured by value because the handler runs after this call has
  // returned.
  std::function<void(size_t)> readNext = [&](size_t i) {
    clients[i]->async_read(buffers[i], [&, i](beast::error_code ec, size_t) {
      // An error ends this client's chain of reads; once all chains have ended, ioc.run() returns.
      if (ec) return;
      // Taken before the text is parsed, so parsing this message is not part of its latency.
      auto now = Clock::now();
      std::string_view text(static_cast<const char*>(buffers[i].data().data()), buffers[i].size());
      size_t at = text.find("\"height\":");
      // The searched text is 9 characters long, and number parsing stops at the first non-digit,
      // so "height":17, gives 17.
      uint64_t height = at == std::string_view::npos ? 0 : std::strtoull(text.data() + at + 9, nullptr, 10);
      us.push_back(std::chrono::duration<double, std::micro>(now - commit[height % kMaxBlocks]).count());
      buffers[i].clear();
      received.fetch_add(1, std::memory_order_release);
      readNext(i);
    });
  };
  // The reads are queued before the thread starts, because run() returns at once when there is no
  // work.
  for (size_t i = 0; i < subscribers; ++i) readNext(i);
  std::thread reader([&] { ioc.run(); });

  types::Block block;
  block.Header = std::make_shared<types::BlockHeader>();
  for (int i = 0; i < 10; ++i) {
    auto tx = std::make_shared<types::Transaction>();
    tx->Nonce = static_cast<uint64_t>(i);
    tx->Value = BigInt(1);
    block.Transactions.push_back(tx);
  }
  uint64_t height = 0;
  uint64_t expected = 0;
  for (auto _ : state) {
    block.Header->Height = ++height;
    // Stored before the notifier is called, since a subscriber may read the block before NewBlock
    // returns.
    commit[height % kMaxBlocks] = Clock::now();
    notifier.NewBlock(block);
    expected += subscribers;
    // The deadline keeps a lost notification from blocking the run. The 20 microsecond polling
    // adds to the iteration time but not to the latencies, which the reader thread measures
    // itself.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (received.load(std::memory_order_acquire) < expected && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }
  // Closing the sockets makes the pending reads fail, which lets the reader thread finish;
  // otherwise join would wait forever.
  for (auto& ws : clients) {
    beast::error_code ec;
    ws->next_layer().close(ec);
  }
  reader.join();
  // Counted after the join, when the total is final: 30 blocks to 1000 subscribers expect 30,000
  // reads, so 29,990 received reports 10.
  state.counters["missed"] = static_cast<double>(expected - received.load());
  state.counters["subscribers"] = static_cast<double>(subscribers);
  ReportPercentiles(state, us);
  srv.Stop();
}
// Fixed counts bound the run and yield up to 500 samples for one subscriber and 30,000 for a
// thousand.
BENCHMARK(rpc_notify_new_block)->Arg(1)->Iterations(500)->UseRealTime();
BENCHMARK(rpc_notify_new_block)->Arg(1000)->Iterations(30)->UseRealTime();

}  // namespace
