// orvane-netload: transfers across a network of real nodes. Starts "orvane-node testnet" with
// N validators and F followers on loopback in a temporary folder (or attaches to running nodes
// by their JSON-RPC ports, the first holding the faucet), funds S senders from the faucet,
// signs every transfer beforehand, then sends them to every node's JSON-RPC at once, one
// connection per sender, each sender's nonces in order (a refusal because the sender has too
// many pending is retried). Reports:
//   - transfers/s carried: from the first send until the last transfer is in a block on
//     every node (blocks are watched on each node through orvane_getBlockByNumber);
//   - p50 and p99 from send to the transfer being in a block of the node it was sent to;
//   - the longest gap between blocks (as they arrive on a node, and by their timestamps);
//   - CPU per node (from /proc), as a share of one core over the run;
//   - bytes written per transfer (the data folders' growth);
//   - whether every node holds the same state root at the same height.
// Exits 0 when every transfer was carried and the roots agree, 1 otherwise, 2 on a bad
// command line. Nodes it started are stopped on every path.
//
//   usage: orvane-netload --node <path to orvane-node> [--validators 3] [--followers 1]
//                         [--period 1] [--senders 200] [--per-sender 20]
//                         [--logs <file the nodes' logs are written to>]
//          orvane-netload --attach <rpc port,rpc port,…> [--senders …] [--per-sender …]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/common/bigint.hpp"
#include "core/common/hex.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"
#include "load/accounts.hpp"
#include "load/loopback_cluster.hpp"
#include "load/rpc_conn.hpp"

namespace orvane::load {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  std::string node;
  std::vector<uint16_t> attach;
  int validators = 3;
  int followers = 1;
  int period = 1;
  size_t senders = 200;
  size_t perSender = 20;
  std::string logs;  // where the started nodes' logs are written at the end; empty: nowhere
};

std::optional<Options> ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    auto number = [&]() -> std::optional<long> {
      char* end = nullptr;
      const long v = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end != '\0' || v < 0) return std::nullopt;
      return v;
    };
    if (flag == "--node") {
      o.node = value;
    } else if (flag == "--logs") {
      o.logs = value;
    } else if (flag == "--attach") {
      for (size_t at = 0; at < value.size();) {
        const size_t comma = std::min(value.find(',', at), value.size());
        const long port = std::strtol(value.substr(at, comma - at).c_str(), nullptr, 10);
        if (port <= 0 || port > 65535) return std::nullopt;
        o.attach.push_back(static_cast<uint16_t>(port));
        at = comma + 1;
      }
    } else {
      auto n = number();
      if (!n) return std::nullopt;
      if (flag == "--validators" && *n >= 1 && *n <= 64) {
        o.validators = static_cast<int>(*n);
      } else if (flag == "--followers" && *n <= 16) {
        o.followers = static_cast<int>(*n);
      } else if (flag == "--period" && *n >= 1) {
        o.period = static_cast<int>(*n);
      } else if (flag == "--senders" && *n >= 1 && *n <= 2000) {
        o.senders = static_cast<size_t>(*n);
      } else if (flag == "--per-sender" && *n >= 1) {
        o.perSender = static_cast<size_t>(*n);
      } else {
        return std::nullopt;
      }
    }
  }
  if (o.node.empty() == o.attach.empty() || (!o.logs.empty() && o.node.empty()))
    return std::nullopt;
  return o;
}

// One pre-signed transfer: its encoding for orvane_sendRawTransaction and the node's hash.
struct Transfer {
  std::string hex;
  types::Hash hash;
};

Transfer SignTransfer(const crypto::KeyPair& key, uint64_t nonce) {
  const types::Transaction tx = SignedTransfer(key, nonce, 1);
  auto encoded = types::Encode(tx);
  return {encoded ? "0x" + HexEncode(*encoded) : std::string(),
          types::TxHash(types::TypeRegistry::For(types::Numbering::kNode), tx)};
}

// The bytes of every file under dir.
uint64_t FolderBytes(const std::string& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  }
  return total;
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A node the run sends to and watches.
struct Target {
  std::string name;
  uint16_t rpcPort = 0;
  pid_t pid = 0;        // 0 when attached
  std::string dataDir;  // empty when attached
};

// Watches one node's blocks: when each appears (first seen) and which transfers it holds.
class Watcher {
 public:
  Watcher(const Target& target, const std::unordered_map<types::Hash, size_t>& index, size_t txs,
          uint64_t fromHeight)
      : target_(target), index_(index), seen_(txs), next_(fromHeight + 1) {}

  void Run(const std::atomic<bool>& stop) {
    RpcConn conn(target_.rpcPort, 10s);
    while (!stop.load()) {
      auto height = conn.CallResult("orvane_blockNumber", json::array());
      const uint64_t head = height ? ParseQuantity(*height).value_or(0) : 0;
      for (; next_ <= head; ++next_) {
        auto block = conn.CallResult("orvane_getBlockByNumber", json::array({next_}));
        if (!block || !block->is_object()) break;
        // A switch of branches replaced blocks already read: read again from where they part,
        // and what only the abandoned blocks held is not carried (yet).
        if (auto below = hashes_.find(next_ - 1);
            below != hashes_.end() && (*block)["prevBlockHash"] != below->second) {
          forget(next_ - 1);
          next_ -= 2;  // the loop steps on to the parted height
          continue;
        }
        const auto now = Clock::now();
        arrivals_.push_back(now);
        timestamps_.push_back((*block)["timestamp"].get<int64_t>());
        hashes_[next_] = (*block)["hash"].get<std::string>();
        for (const auto& h : (*block)["transactions"]) {
          auto hash = types::HexToHash(h.get<std::string>());
          if (!hash) continue;
          if (auto it = index_.find(*hash); it != index_.end() && !seen_[it->second]) {
            seen_[it->second] = now;
            holds_[next_].push_back(it->second);
            ++carried_;
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  size_t Carried() const { return carried_.load(); }
  const std::vector<std::optional<Clock::time_point>>& Seen() const { return seen_; }
  const std::vector<Clock::time_point>& Arrivals() const { return arrivals_; }
  const std::vector<int64_t>& Timestamps() const { return timestamps_; }

 private:
  const Target& target_;
  const std::unordered_map<types::Hash, size_t>& index_;
  // Forgets the block read at height and those above it.
  void forget(uint64_t height) {
    for (auto it = hashes_.lower_bound(height); it != hashes_.end();) it = hashes_.erase(it);
    for (auto it = holds_.lower_bound(height); it != holds_.end(); it = holds_.erase(it)) {
      for (size_t i : it->second) {
        seen_[i].reset();
        --carried_;
      }
    }
  }

  std::vector<std::optional<Clock::time_point>> seen_;  // by transfer; written by Run only
  std::map<uint64_t, std::string> hashes_;              // the blocks read, by height
  std::map<uint64_t, std::vector<size_t>> holds_;       // the transfers first seen in each
  std::vector<Clock::time_point> arrivals_;
  std::vector<int64_t> timestamps_;
  uint64_t next_;
  std::atomic<size_t> carried_{0};
};

int Run(const Options& o) {
  std::unique_ptr<LoopbackNet> net;
  std::vector<Target> targets;
  if (o.attach.empty()) {
    auto made = LoopbackNet::Make(o.node, o.validators, o.period);
    if (!made) {
      std::fprintf(stderr, "make network: %s\n", made.error().message().c_str());
      return 1;
    }
    net = std::move(*made);
    std::vector<std::string> names;
    for (auto* v : net->Validators()) names.push_back(v->name);
    for (int i = 1; i <= o.followers; ++i) net->AddFollower(fmt::format("follower{}", i));
    for (auto* v : net->Validators()) {
      std::vector<std::string> seeds;
      for (const auto& n : names) {
        if (n != v->name) seeds.push_back(n);
      }
      if (auto err = net->Start(*v, seeds)) {
        std::fprintf(stderr, "start %s: %s\n", v->name.c_str(), err.message().c_str());
        return 1;
      }
    }
    for (int i = 1; i <= o.followers; ++i) {
      auto& f = net->At(fmt::format("follower{}", i));
      if (auto err = net->Start(f, names)) {
        std::fprintf(stderr, "start %s: %s\n", f.name.c_str(), err.message().c_str());
        return 1;
      }
    }
    for (auto* v : net->Validators())
      targets.push_back({v->name, v->rpcPort, v->proc->pid(), v->dataDir});
    for (int i = 1; i <= o.followers; ++i) {
      auto& f = net->At(fmt::format("follower{}", i));
      targets.push_back({f.name, f.rpcPort, f.proc->pid(), f.dataDir});
    }
  } else {
    for (size_t i = 0; i < o.attach.size(); ++i)
      targets.push_back({fmt::format("rpc:{}", o.attach[i]), o.attach[i], 0, ""});
  }

  // Funds from the first node's faucet.
  std::fprintf(stderr, "funding %zu senders from the faucet…\n", o.senders);
  RpcConn faucet(targets[0].rpcPort, 10s);
  auto keys = FundFromFaucet(faucet, o.senders);
  if (!keys) {
    std::fprintf(stderr, "fund senders: %s\n", keys.error().message().c_str());
    return 1;
  }
  // Every node has the funding before the load starts.
  uint64_t start = 0;
  {
    auto h = faucet.CallResult("orvane_blockNumber", json::array());
    start = h ? ParseQuantity(*h).value_or(0) : 0;
    for (const auto& t : targets) {
      RpcConn conn(t.rpcPort, 10s);
      for (auto deadline = Clock::now() + 60s; Clock::now() < deadline;
           std::this_thread::sleep_for(50ms)) {
        auto th = conn.CallResult("orvane_blockNumber", json::array());
        if (th && ParseQuantity(*th).value_or(0) >= start) break;
      }
    }
  }

  std::fprintf(stderr, "signing %zu transfers…\n", o.senders * o.perSender);
  const size_t total = o.senders * o.perSender;
  std::vector<Transfer> transfers(total);  // sender s's nonce n at s * perSender + n
  {
    std::vector<std::thread> signers;
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < threads; ++t) {
      signers.emplace_back([&, t] {
        for (size_t i = t; i < total; i += threads) {
          transfers[i] = SignTransfer((*keys)[i / o.perSender].key, i % o.perSender);
        }
      });
    }
    for (auto& s : signers) s.join();
  }
  std::unordered_map<types::Hash, size_t> index;
  for (size_t i = 0; i < total; ++i) index.emplace(transfers[i].hash, i);

  std::vector<double> cpuBefore(targets.size());
  std::vector<uint64_t> bytesBefore(targets.size());
  for (size_t k = 0; k < targets.size(); ++k) {
    if (targets[k].pid != 0) cpuBefore[k] = CpuSeconds(targets[k].pid).value_or(0);
    if (!targets[k].dataDir.empty()) bytesBefore[k] = FolderBytes(targets[k].dataDir);
  }

  std::atomic<bool> stopWatching{false};
  std::vector<std::unique_ptr<Watcher>> watchers;
  std::vector<std::thread> watching;
  for (const auto& t : targets)
    watchers.push_back(std::make_unique<Watcher>(t, index, total, start));
  for (auto& w : watchers) watching.emplace_back([&, w = w.get()] { w->Run(stopWatching); });

  std::fprintf(stderr, "sending…\n");
  std::vector<Clock::time_point> sent(total);
  std::atomic<size_t> refused{0}, retried{0};
  std::mutex whyMu;
  std::map<std::string, size_t> why;  // refusals by what the node or the connection said
  const auto began = Clock::now();
  {
    std::vector<std::thread> senders;
    for (size_t s = 0; s < o.senders; ++s) {
      senders.emplace_back([&, s] {
        RpcConn conn(targets[s % targets.size()].rpcPort, 10s);
        for (size_t n = 0; n < o.perSender; ++n) {
          const size_t i = s * o.perSender + n;
          sent[i] = Clock::now();
          for (int tries = 0;; ++tries) {
            auto r = conn.Call("orvane_sendRawTransaction", json::array({transfers[i].hex}));
            if (r && !r->error) break;
            // The sender's pending transactions at their bound: room comes with the next block.
            const bool full = r && r->error->find("too many pending") != std::string::npos;
            if (!full || tries == 1000) {
              ++refused;
              std::string said = r ? *r->error : r.error().message();
              // Hashes and counts vary; what is left names the reason.
              said = std::regex_replace(said, std::regex("0x[0-9a-f]+|[0-9]+"), "N");
              std::lock_guard lock(whyMu);
              ++why[said];
              break;
            }
            ++retried;
            std::this_thread::sleep_for(20ms);
          }
        }
      });
    }
    for (auto& s : senders) s.join();
  }
  const auto sentAll = Clock::now();
  std::fprintf(stderr, "sent in %.1f s; waiting for blocks…\n", Millis(sentAll - began) / 1000);

  const size_t want = total - refused.load();
  for (auto deadline = Clock::now() + 120s; Clock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    bool all = true;
    for (const auto& w : watchers) all = all && w->Carried() >= want;
    if (all) break;
  }
  std::vector<double> cpuAfter(targets.size());
  for (size_t k = 0; k < targets.size(); ++k) {
    if (targets[k].pid != 0) cpuAfter[k] = CpuSeconds(targets[k].pid).value_or(0);
  }
  stopWatching = true;
  for (auto& t : watching) t.join();

  // Carried: each transfer's time is when the last node had it in a block.
  std::optional<Clock::time_point> last;
  size_t everywhere = 0;
  std::vector<double> latencies;
  for (size_t i = 0; i < total; ++i) {
    std::optional<Clock::time_point> latest;
    bool onAll = true;
    for (const auto& w : watchers) {
      const auto& at = w->Seen()[i];
      if (!at) {
        onAll = false;
        continue;
      }
      latest = latest ? std::max(*latest, *at) : *at;
    }
    if (onAll) {
      ++everywhere;
      last = last ? std::max(*last, *latest) : *latest;
    }
    const auto& own = watchers[(i / o.perSender) % targets.size()]->Seen()[i];
    if (own) latencies.push_back(Millis(*own - sent[i]));
  }
  // Which transfers never made it everywhere: each sender's first missing nonce.
  std::vector<std::pair<size_t, size_t>> firstMissing;  // sender, nonce
  for (size_t s = 0; s < o.senders; ++s) {
    for (size_t n = 0; n < o.perSender; ++n) {
      const size_t i = s * o.perSender + n;
      if (!std::all_of(watchers.begin(), watchers.end(),
                       [&](const auto& w) { return w->Seen()[i].has_value(); })) {
        firstMissing.emplace_back(s, n);
        break;
      }
    }
  }
  const double seconds = last ? Millis(*last - began) / 1000 : 0;
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) {
    return latencies.empty() ? 0.0
                             : latencies[std::min(latencies.size() - 1,
                                                  static_cast<size_t>(p * latencies.size()))];
  };

  std::printf(
      "transfers:        %zu sent by %zu senders to %zu nodes (%zu refused, %zu retries of a full "
      "sender)\n",
      total, o.senders, targets.size(), refused.load(), retried.load());
  for (const auto& [said, count] : why) std::printf("  refused %zu× \"%s\"\n", count, said.c_str());
  std::printf("carried:          %zu in a block on every node in %.2f s: %.0f transfers/s\n",
              everywhere, seconds, seconds > 0 ? static_cast<double>(everywhere) / seconds : 0.0);
  if (!firstMissing.empty()) {
    std::map<size_t, size_t> senders;  // first missing nonce → senders
    for (const auto& [sender, nonce] : firstMissing) ++senders[nonce];
    std::string from;
    for (const auto& [nonce, count] : senders) from += fmt::format(" {}×{}", count, nonce);
    std::printf(
        "missing:          %zu transfers of %zu senders; first missing nonce (senders×nonce):%s\n",
        total - everywhere, firstMissing.size(), from.c_str());
  }
  // Where the first missing transfers of a few senders are now: still pending, or nowhere.
  for (size_t k = 0; k < std::min<size_t>(firstMissing.size(), 3); ++k) {
    const auto [s, n] = firstMissing[k];
    const size_t i = s * o.perSender + n;
    std::string where;
    for (const auto& t : targets) {
      RpcConn conn(t.rpcPort, 10s);
      auto r =
          conn.CallResult("orvane_getTransactionByHash", json::array({transfers[i].hash.Hex()}));
      const char* state = !r ? "unknown" : (r->value("pending", false) ? "pending" : "in a block");
      where += fmt::format(" {} {};", t.name, state);
    }
    std::printf("  sender %zu (sent to %s), nonce %zu:%s\n", s,
                targets[s % targets.size()].name.c_str(), n, where.c_str());
  }
  std::printf("admission:        all sent in %.2f s: %.0f transfers/s\n",
              Millis(sentAll - began) / 1000,
              static_cast<double>(total) / (Millis(sentAll - began) / 1000));
  std::printf("send to receipt:  p50 %.0f ms, p99 %.0f ms\n", pct(0.5), pct(0.99));
  for (size_t k = 0; k < targets.size(); ++k) {
    const auto& arrivals = watchers[k]->Arrivals();
    const auto& stamps = watchers[k]->Timestamps();
    double gapMs = 0;
    int64_t gapS = 0;
    for (size_t j = 1; j < arrivals.size(); ++j) {
      if (arrivals[j] < began || (last && arrivals[j - 1] > *last)) continue;
      gapMs = std::max(gapMs, Millis(arrivals[j] - arrivals[j - 1]));
      gapS = std::max(gapS, stamps[j] - stamps[j - 1]);
    }
    std::string cpu = "n/a", bytes = "n/a";
    if (targets[k].pid != 0 && seconds > 0) {
      cpu = fmt::format("{:.0f}% of a core",
                        100 * (cpuAfter[k] - cpuBefore[k]) / (Millis(Clock::now() - began) / 1000));
    }
    if (!targets[k].dataDir.empty() && everywhere > 0) {
      const double grown = static_cast<double>(FolderBytes(targets[k].dataDir)) -
                           static_cast<double>(bytesBefore[k]);
      bytes = fmt::format("{:.0f} B/transfer", grown / static_cast<double>(everywhere));
    }
    std::printf(
        "%-10s        %zu blocks; longest gap %.0f ms arriving, %ld s by timestamp; cpu %s; "
        "written %s\n",
        targets[k].name.c_str(), arrivals.size(), gapMs, static_cast<long>(gapS), cpu.c_str(),
        bytes.c_str());
  }

  // The same state root everywhere, at the lowest head of them all. Validators that missed
  // each other's blocks under load may be on branches of their own for a while: the heads are
  // given up to 30 s to settle on one.
  uint64_t common = 0;
  std::map<std::string, std::vector<std::string>> roots;
  const auto settling = Clock::now();
  for (auto deadline = settling + 30s;; std::this_thread::sleep_for(200ms)) {
    common = UINT64_MAX;
    for (const auto& t : targets) {
      RpcConn conn(t.rpcPort, 10s);
      auto h = conn.CallResult("orvane_blockNumber", json::array());
      common = std::min(common, h ? ParseQuantity(*h).value_or(0) : 0);
    }
    roots.clear();
    for (const auto& t : targets) {
      RpcConn conn(t.rpcPort, 10s);
      auto b = conn.CallResult("orvane_getBlockByNumber", json::array({common}));
      roots[b && b->is_object() ? (*b)["stateRoot"].get<std::string>() : "(none)"].push_back(
          t.name);
    }
    if (roots.size() == 1 || Clock::now() > deadline) break;
  }
  if (roots.size() == 1 && Clock::now() - settling > 1s) {
    std::printf("settled:          the nodes agreed %.1f s after the last transfer was carried\n",
                Millis(Clock::now() - settling) / 1000);
  }
  const bool sameRoot = roots.size() == 1;
  if (net && !o.logs.empty()) {
    std::ofstream out(o.logs);
    out << net->Logs();
    std::printf("node logs:        %s\n", o.logs.c_str());
  }
  std::printf("state root:       %s at #%llu\n", sameRoot ? "the same on every node" : "DIFFERS",
              static_cast<unsigned long long>(common));
  if (!sameRoot) {
    for (const auto& [root, names] : roots)
      std::printf("  %s: %zu nodes\n", root.c_str(), names.size());
  }
  return sameRoot && everywhere == total ? 0 : 1;
}

}  // namespace
}  // namespace orvane::load

int main(int argc, char** argv) {
  auto opts = orvane::load::ParseArgs(argc, argv);
  if (!opts) {
    std::fputs(
        "usage: orvane-netload --node <path to orvane-node> [--validators 3] [--followers 1] "
        "[--period 1]\n"
        "                      [--senders 200] [--per-sender 20] [--logs <file>]\n"
        "       orvane-netload --attach <rpc port,…> [--senders 200] [--per-sender 20]\n",
        stderr);
    return 2;
  }
  try {
    return orvane::load::Run(*opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane-netload: %s\n", e.what());
    return 1;
  }
}
