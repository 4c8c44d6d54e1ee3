// orvane-lockout: the lockout attacks against a real node, one fresh node per attack:
//   idle     1,100 silent connections and 1,024 non-reading WebSocket subscribers to JSON-RPC,
//            reopened as fast as the node closes them; an honest request on a new connection
//            every 200 ms meanwhile: how many are answered, and in how long
//   gapped   160 funded keys each send nonces 1 to 64 and never nonce 0; then an honest sender
//            at gas price 1000 and the faucet: admitted, or the node's refusal
// usage: orvane-lockout --node <path to orvane-node> [--attack idle|gapped|all] [--seconds N]
// Every connection goes to loopback; every node started here is stopped before it returns.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load/accounts.hpp"
#include "load/node_process.hpp"
#include "load/rpc_conn.hpp"
#include "load/socket_crowd.hpp"

namespace {

using namespace orvane;
using namespace orvane::load;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The folder is declared before the node, so it is destroyed after it: the process is gone before
// its data and log folder is released, also on the early returns of Idle and Gapped.
struct Started {
  std::unique_ptr<WorkDir> dir;
  std::unique_ptr<NodeProcess> node;
  uint16_t port = 0;
};

// Gives the node a work folder and a free port, starts it, then polls for the block number. On a
// failure the local Started goes out of scope and takes the process with it.
Result<Started> StartNode(const std::string& binary, const std::string& period) {
  Started s;
  s.dir = std::make_unique<WorkDir>("orvane-lockout");
  auto port = FreeLoopbackPort();
  if (!port) return Fail(port.error());
  s.port = *port;
  auto node =
      NodeProcess::Start(binary,
                         {"-datadir", s.dir->path() + "/data", "-listen", "127.0.0.1:0", "-rpc",
                          fmt::format("127.0.0.1:{}", s.port), "-web", "", "-period", period},
                         s.dir->path() + "/node.log");
  if (!node) return Fail(node.error());
  s.node = std::move(*node);
  RpcConn conn(s.port, 5s);
  // Up to 200 tries with 50 ms between them leave the node at least 10 s to begin serving.
  for (int i = 0; i < 200; ++i) {
    if (conn.CallResult("orvane_blockNumber", json::array())) return s;
    std::this_thread::sleep_for(50ms);
  }
  return Fail(Error::New("the node does not answer"));
}

int Idle(const std::string& binary, int seconds) {
  // Must come before the crowd opens its 1,100 + 1,024 = 2,124 sockets.
  fmt::print("descriptors: {}\n", RaiseDescriptorLimit());
  auto s = StartNode(binary, "5");
  if (!s) {
    fmt::print(stderr, "start: {}\n", s.error());
    return 1;
  }
  // The 30 s on top of the measuring time cover the 5 s fill and a last request that starts just
  // before the end and waits out its 10 s: with 20 s of measuring that is 35 of 50 s.
  auto crowd = SocketCrowd::Start({.port = s->port,
                                   .silent = 1100,
                                   .subscribers = 1024,
                                   .longest = std::chrono::seconds(seconds + 30)});
  if (!crowd) return 1;
  std::this_thread::sleep_for(5s);  // the crowd fills the node
  std::vector<double> ms;
  int answered = 0, asked = 0;
  // main passes at least 1 second, so the loop asks at least once and the final comparison is not
  // between two zeros.
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::map<std::string, int> failures;
  while (Clock::now() < end) {
    RpcConn honest(s->port, 10s);
    const auto t0 = Clock::now();
    auto r = honest.CallResult("orvane_blockNumber", json::array());
    ++asked;
    if (r) {
      ++answered;
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    } else {
      // Grouped by message, so many identical failures print as one line with a count.
      ++failures[r.error().message()];
    }
    std::this_thread::sleep_for(200ms);
  }
  // Taken before Stop, so the open counts show the crowd as it stood when measuring ended.
  const auto c = (*crowd)->Now();
  (*crowd)->Stop();
  std::sort(ms.begin(), ms.end());
  // Needs ms sorted. The index is cut to a whole number: with 10 samples, 0.5 gives 4.5 and so
  // ms[4]. No samples give 0.
  auto at = [&ms](double q) {
    return ms.empty() ? 0.0 : ms[static_cast<size_t>(q * (ms.size() - 1))];
  };
  fmt::print(
      "idle: honest requests answered {}/{}  time to answer p50 {:.1f} ms  p99 {:.1f} ms  max "
      "{:.1f} "
      "ms\n      crowd: {} connects, {} closed by the node, {} WebSockets upgraded, {} refused; "
      "open "
      "at the end: {} silent, {} subscribers\n",
      answered, asked, at(0.5), at(0.99), ms.empty() ? 0.0 : ms.back(), c.opened, c.closed,
      c.upgraded, c.refused, c.silentOpen, c.subscribersOpen);
  for (const auto& [text, n] : failures) fmt::print("      failed {} times: {}\n", n, text);
  bool killed = false;
  s->node->Stop(15s, &killed);
  // Only unanswered requests fail the attack; the times are printed but not judged.
  return answered == asked ? 0 : 1;
}

int Gapped(const std::string& binary) {
  auto s = StartNode(binary, "1");
  if (!s) {
    fmt::print(stderr, "start: {}\n", s.error());
    return 1;
  }
  RpcConn conn(s->port, 30s);
  // 160 keys for the gapped senders and one for the honest sender, all funded before the flood
  // begins.
  auto keys = FundFromFaucet(conn, 161);
  if (!keys) {
    fmt::print(stderr, "fund: {}\n", keys.error());
    return 1;
  }
  // A copy, not a reference, because pop_back destroys the element.
  const FundedKey honest = keys->back();
  keys->pop_back();
  std::map<std::string, int> answers;
  int admitted = 0;
  for (const FundedKey& k : *keys) {
    // Makes 160 x 64 = 10,240 transactions at gas price 1, each of them waiting on a nonce 0 that
    // is not sent.
    for (uint64_t nonce = 1; nonce <= 64; ++nonce) {
      // Call keeps two outcomes apart: no reply at all (r is false) and a reply in which the node
      // reports an error. Both are tallied by their text.
      auto r =
          conn.Call("orvane_sendRawTransaction", json::array({SignedTransferHex(k.key, nonce, 1)}));
      if (!r) {
        ++answers[r.error().message()];
      } else if (r->error) {
        ++answers[*r->error];
      } else {
        ++admitted;
      }
    }
  }
  fmt::print("gapped: 160 keys x nonces 1-64: {} admitted\n", admitted);
  for (const auto& [text, n] : answers) fmt::print("      refused {} times: {}\n", n, text);
  // Prints the outcome and returns true only for a reply without an error. r is tested first
  // because r->error exists only when there is a reply.
  auto say = [](const char* who, const Result<RpcReply>& r) {
    fmt::print("      {}: {}\n", who,
               !r         ? "failed: " + r.error().message()
               : r->error ? "REFUSED: " + *r->error
                          : "admitted");
    return r && !r->error;
  };
  bool ok = say("honest sender at gas price 1000",
                conn.Call("orvane_sendRawTransaction",
                          json::array({SignedTransferHex(honest.key, 0, 1000)})));
  auto fresh = crypto::GenerateKeyPair();
  // The &= still runs its right side when the honest sender was refused, so the faucet is tried
  // either way; without a key the && skips the call and the result is false.
  ok &= fresh && say("faucet", conn.Call("orvane_faucet", json::array({fresh->Address().Hex()})));
  bool killed = false;
  s->node->Stop(15s, &killed);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  std::string attack = "all";
  int seconds = 20;
  // Reads flags in pairs; a last flag without a value is not read.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--node") binary = argv[i + 1];
    if (arg == "--attack") attack = argv[i + 1];
    // Text that is not a number becomes 0 in atoi and is raised to 1.
    if (arg == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
  }
  if (binary.empty()) {
    std::fputs(
        "usage: orvane-lockout --node <path to orvane-node> [--attack idle|gapped|all] [--seconds "
        "N]\n",
        stderr);
    return 2;
  }
  // Each attack returns 0 or 1, so the OR gives 1 when at least one failed, and a failed first
  // attack does not keep the second from running. 2 is kept for wrong usage.
  int status = 0;
  if (attack == "all" || attack == "idle") status |= Idle(binary, seconds);
  if (attack == "all" || attack == "gapped") status |= Gapped(binary);
  return status;
}
