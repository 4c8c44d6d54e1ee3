// orvane-load: starts its own orvane-node and drives its JSON-RPC at full speed while signed
// transfers arrive at a steady rate just under what blocks take, then checks that nothing
// was lost or late and that the node kept its pace and its memory:
//   - requests, req/s, p50/p99 latency; every HTTP error, malformed answer or JSON-RPC error
//     is a failure, except the pool's refusals of a submission, which are listed apart;
//   - every accepted transaction is in a block at most two blocks past the head it was sent
//     at (blocks are scanned through orvane_getBlockByNumber);
//   - one block per period on average, no wait for a block beyond 1.5 periods;
//   - the node's VmRSS, sampled every second: the last sample no more than 20 % above the
//     first one after the warm-up.
// Exits 0 when every check passes, 1 when one fails, 2 on a bad command line. The node is
// stopped (terminate signal, then kill) on every path.
//
//   usage: orvane-load --node <path to orvane-node> [--seconds 60] [--readers 4] [--keys 8]
//                      [--rate 18] [--warmup 10] [--memory-check on|off]

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/common/bigint.hpp"
#include "core/common/hex.hpp"
#include "core/crypto/keys.hpp"
#include "core/types/codec.hpp"
#include "core/types/records.hpp"
#include "load/checks.hpp"
#include "load/node_process.hpp"
#include "load/rpc_conn.hpp"

namespace orvane::load {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the node promises: a block every 5 s of at most 100 transactions.
constexpr double kBlockSeconds = 5.0;
constexpr int kBlockCapacity = 100;
// A transaction sent while block h+1 is being made may miss it and wait for h+2.
constexpr uint64_t kAllowedBlocks = 2;
// The ticker keeps one late tick, so no wait between blocks may exceed one and a half periods.
constexpr double kMaxGapFactor = 1.5;
constexpr double kMaxMeanDrift = 0.1;
constexpr double kMaxRssGrowth = 0.20;

constexpr auto kRpcTimeout = 10s;
constexpr auto kStartTimeout = 60s;
constexpr auto kWatchInterval = 20ms;
constexpr auto kStopGrace = 15s;
constexpr uint64_t kOneTavik = 1000000000000000000ull;
constexpr uint64_t kTransferGas = 21000;

std::atomic<bool> gInterrupted{false};

void OnSignal(int) { gInterrupted.store(true); }

struct Options {
  std::string node;
  double seconds = 60;
  int readers = 4;
  int keys = 8;
  double rate = 18;  // transfers per second: 90 of the 100 a block takes
  double warmup = 10;
  // Off where a runtime beside the node owns much of its memory: ThreadSanitizer loads the
  // binary's debug information, about 100 MiB, the first time it matches a suppression.
  bool memoryCheck = true;
};

constexpr char kUsage[] =
    "usage: orvane-load --node <path to orvane-node> [--seconds 60] [--readers 4] [--keys 8]\n"
    "                   [--rate 18] [--warmup 10] [--memory-check on|off]\n";

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return std::nullopt;
    }
    char* end = nullptr;
    double number = std::strtod(value.c_str(), &end);
    bool isNumber = !value.empty() && end == value.c_str() + value.size() && number > 0;
    if (arg == "--node") {
      o.node = value;
    } else if (arg == "--seconds" && isNumber) {
      o.seconds = number;
    } else if (arg == "--readers" && isNumber) {
      o.readers = static_cast<int>(number);
    } else if (arg == "--keys" && isNumber) {
      o.keys = static_cast<int>(number);
    } else if (arg == "--rate" && isNumber) {
      o.rate = number;
    } else if (arg == "--warmup" && isNumber) {
      o.warmup = number;
    } else if (arg == "--memory-check" && (value == "on" || value == "off")) {
      o.memoryCheck = value == "on";
    } else {
      return std::nullopt;
    }
  }
  if (o.node.empty() || o.readers < 1 || o.keys < 1) return std::nullopt;
  return o;
}

double SecondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Failures and refusals by message; hashes are masked so that one cause is one line.
class Tally {
 public:
  void Failure(const std::string& what) { add(failures_, what); }
  void Refusal(const std::string& what) { add(refusals_, what); }
  std::map<std::string, uint64_t> Failures() const {
    std::lock_guard lock(mu_);
    return failures_;
  }
  std::map<std::string, uint64_t> Refusals() const {
    std::lock_guard lock(mu_);
    return refusals_;
  }

 private:
  void add(std::map<std::string, uint64_t>& m, const std::string& what) {
    static const std::regex kHash("0x[0-9a-f]{64}");
    std::string key = std::regex_replace(what, kHash, "0x<hash>");
    std::lock_guard lock(mu_);
    ++m[key];
  }
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> failures_;
  std::map<std::string, uint64_t> refusals_;
};

// The pool's refusals of a submission; anything else the node answers is a failure.
bool IsRefusal(const std::string& message) {
  return message.starts_with("mempool full") ||
         message.find("already in mempool") != std::string::npos;
}

struct WorkerStats {
  uint64_t requests = 0;
  std::vector<uint32_t> latencyUs;
};

// One call, timed and counted; transport and protocol failures are tallied here.
std::optional<RpcReply> TimedCall(RpcConn& conn, WorkerStats& stats, Tally& tally,
                                  std::string_view method, const json& params) {
  const auto t0 = Clock::now();
  auto reply = conn.Call(method, params);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
  ++stats.requests;
  stats.latencyUs.push_back(static_cast<uint32_t>(std::min<int64_t>(us.count(), UINT32_MAX)));
  if (!reply) {
    tally.Failure(fmt::format("{}: {}", method, reply.error()));
    return std::nullopt;
  }
  return std::move(*reply);
}

std::string Snip(const json& v) {
  std::string s = v.dump();
  return s.size() > 120 ? s.substr(0, 120) + "..." : s;
}

bool IsHashText(const json& v) {
  return v.is_string() && v.get_ref<const std::string&>().size() == 66 &&
         v.get_ref<const std::string&>().starts_with("0x");
}

// Follows the chain head: notes when each new height is first seen and reads every new block,
// checking its view and that it links to the one before.
class ChainWatcher {
 public:
  ChainWatcher(uint16_t port, Clock::time_point origin, Tally& tally)
      : conn_(port, kRpcTimeout), origin_(origin), tally_(tally) {}

  void Start(uint64_t head) {
    head_ = head;
    fetched_ = head;
    thread_ = std::thread([this] { run(); });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Head() const { return head_.load(); }
  uint64_t Fetched() const { return fetchedAtomic_.load(); }

  // Valid after Stop.
  const std::map<uint64_t, double>& Arrivals() const { return arrivals_; }
  const std::unordered_map<std::string, uint64_t>& Included() const { return included_; }
  size_t LargestBlock() const { return largest_; }

 private:
  void run() {
    while (!stop_) {
      auto number = conn_.Call("orvane_blockNumber", json::array());
      if (!number || number->error || !ParseQuantity(number->result)) {
        tally_.Failure(number ? fmt::format("watch orvane_blockNumber: {}",
                                            number->error.value_or(Snip(number->result)))
                              : fmt::format("watch orvane_blockNumber: {}", number.error()));
      } else if (uint64_t h = *ParseQuantity(number->result); h > head_) {
        const double at = SecondsBetween(origin_, Clock::now());
        for (uint64_t k = head_ + 1; k <= h; ++k) arrivals_[k] = at;
        head_ = h;
        fetchUpTo(h);
      }
      std::this_thread::sleep_for(kWatchInterval);
    }
  }

  void fetchUpTo(uint64_t h) {
    for (uint64_t k = fetched_ + 1; k <= h; ++k) {
      auto block = conn_.Call("orvane_getBlockByNumber", json::array({fmt::format("0x{:x}", k)}));
      if (!block || block->error) {
        tally_.Failure(fmt::format("watch orvane_getBlockByNumber: {}",
                                   block ? *block->error : block.error().message()));
        return;  // tried again at the next new height
      }
      const json& v = block->result;
      if (!v.is_object() || v.value("height", json()) != k ||
          !IsHashText(v.value("hash", json())) || !v.value("transactions", json()).is_array() ||
          v.value("txCount", json()) != v["transactions"].size()) {
        tally_.Failure(fmt::format("watch: bad block view at {}: {}", k, Snip(v)));
        return;
      }
      if (!lastHash_.empty() && v.value("prevBlockHash", json()) != lastHash_) {
        tally_.Failure(fmt::format("watch: block {} does not link to block {}", k, k - 1));
      }
      lastHash_ = v["hash"].get<std::string>();
      for (const json& tx : v["transactions"]) {
        if (tx.is_string()) included_[tx.get<std::string>()] = k;
      }
      largest_ = std::max(largest_, v["transactions"].size());
      fetched_ = k;
      fetchedAtomic_ = k;
    }
  }

  RpcConn conn_;
  const Clock::time_point origin_;
  Tally& tally_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> fetchedAtomic_{0};
  // Owned by the watcher thread until Stop.
  uint64_t fetched_ = 0;
  std::string lastHash_;
  std::map<uint64_t, double> arrivals_;
  std::unordered_map<std::string, uint64_t> included_;
  size_t largest_ = 0;
};

struct Funded {
  crypto::KeyPair key;
  std::string address;
};

// Pays each key one TAVIK from the faucet and waits for the block that carries the payments.
Result<std::vector<Funded>> FundKeys(RpcConn& conn, int count) {
  std::vector<Funded> keys;
  for (int i = 0; i < count; ++i) {
    auto key = crypto::GenerateKeyPair();
    if (!key) return Fail(Wrap(key.error(), "generate key"));
    std::string address = key->Address().Hex();
    auto paid = conn.CallResult("orvane_faucet", json::array({address}));
    if (!paid) return Fail(Wrap(paid.error(), "orvane_faucet"));
    keys.push_back({*key, address});
  }
  const auto deadline = Clock::now() + std::chrono::duration<double>(3 * kBlockSeconds + 10);
  for (size_t done = 0; done < keys.size();) {
    if (gInterrupted) return Fail(Error::New("interrupted"));
    if (Clock::now() > deadline) return Fail(Error::New("faucet payments not in a block in time"));
    auto balance = conn.CallResult("orvane_getBalance", json::array({keys[done].address}));
    if (!balance) return Fail(Wrap(balance.error(), "orvane_getBalance"));
    auto wei = ParseQuantity(*balance);
    if (wei && *wei >= kOneTavik) {
      ++done;
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  return keys;
}

// Random reads, as a wallet or an explorer would make them, each answer checked for shape.
void ReadLoop(uint16_t port, const std::vector<Funded>& keys, const ChainWatcher& watcher,
              Clock::time_point end, uint64_t seed, WorkerStats& stats, Tally& tally) {
  RpcConn conn(port, kRpcTimeout);
  std::mt19937_64 rng(seed);
  // One call whose answer must pass ok; anything else is a failure named after the method.
  auto check = [&](const char* method, const json& params, auto ok) {
    auto r = TimedCall(conn, stats, tally, method, params);
    if (r && (r->error || !ok(r->result))) {
      tally.Failure(std::string(method) + ": " + r->error.value_or(Snip(r->result)));
    }
  };
  auto isQuantity = [](const json& result) { return ParseQuantity(result).has_value(); };
  while (Clock::now() < end && !gInterrupted) {
    const std::string& addr = keys[rng() % keys.size()].address;
    switch (rng() % 5) {
      case 0:
        check("orvane_blockNumber", json::array(), isQuantity);
        break;
      case 1:
        check("orvane_getBalance", json::array({addr}), isQuantity);
        break;
      case 2: {
        const uint64_t h = rng() % (watcher.Head() + 1);
        check("orvane_getBlockByNumber", json::array({fmt::format("0x{:x}", h)}), [h](const json& result) {
          return result.is_object() && result.value("height", json()) == h &&
                 IsHashText(result.value("hash", json()));
        });
        break;
      }
      case 3:
        check("orvane_getTransactionCount", json::array({addr}), isQuantity);
        break;
      default:
        check("orvane_gasPrice", json::array(), [](const json& result) { return result == "0x1"; });
        break;
    }
  }
}

// Signed transfers from one key, one every interval, nonces in order. After a refusal or a
// failure the next nonce is asked of the node, so one lost submission does not stall the key.
void SubmitLoop(uint16_t port, const Funded& from, types::TypeRegistry& signing,
                const ChainWatcher& watcher, Clock::time_point origin, Clock::time_point first,
                Clock::duration interval, Clock::time_point end, WorkerStats& stats, Tally& tally,
                std::vector<AcceptedTx>& accepted) {
  RpcConn conn(port, kRpcTimeout);
  types::Address sink;
  sink.bytes[19] = 0x5e;
  uint64_t nonce = 0;
  bool resync = true;
  for (auto next = first; next < end && !gInterrupted; next += interval) {
    std::this_thread::sleep_until(next);
    if (resync) {
      auto count = TimedCall(conn, stats, tally, "orvane_getTransactionCount",
                             json::array({from.address, "pending"}));
      if (!count || count->error || !ParseQuantity(count->result)) {
        if (count) {
          tally.Failure("orvane_getTransactionCount: " +
                        count->error.value_or(Snip(count->result)));
        }
        continue;
      }
      nonce = *ParseQuantity(count->result);
      resync = false;
    }
    types::Transaction tx;
    tx.From = from.key.Address();
    tx.To = sink;
    tx.Value = BigInt(1);
    tx.Nonce = nonce;
    tx.GasLimit = kTransferGas;
    tx.GasPrice = 1;
    tx.Signature = crypto::Sign(from.key, types::TxHash(signing, tx));
    auto encoded = types::Encode(tx);
    if (!encoded) {
      tally.Failure(fmt::format("encode tx: {}", encoded.error()));
      return;
    }
    const uint64_t headBefore = watcher.Head();
    auto r = TimedCall(conn, stats, tally, "orvane_sendRawTransaction",
                       json::array({"0x" + HexEncode(*encoded)}));
    if (!r) {
      resync = true;
      continue;
    }
    if (r->error) {
      if (IsRefusal(*r->error)) {
        tally.Refusal("orvane_sendRawTransaction: " + *r->error);
      } else {
        tally.Failure("orvane_sendRawTransaction: " + *r->error);
      }
      resync = true;
      continue;
    }
    if (!IsHashText(r->result)) {
      tally.Failure("orvane_sendRawTransaction: " + Snip(r->result));
      resync = true;
      continue;
    }
    accepted.push_back(
        {r->result.get<std::string>(), headBefore, SecondsBetween(origin, Clock::now())});
    ++nonce;
  }
}

// Lines of the node's log that report a tick that failed or a service that broke.
std::vector<std::string> NodeLogProblems(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (line.find("Failed to") != std::string::npos || line.find("error") != std::string::npos ||
        line.find("ERROR") != std::string::npos) {
      out.push_back(line);
    }
  }
  return out;
}

std::string Mib(uint64_t kb) { return fmt::format("{:.1f} MiB", static_cast<double>(kb) / 1024); }

int Run(const Options& opt) {
  WorkDir dir("orvane-load");
  if (dir.path().empty()) {
    fmt::print(stderr, "orvane-load: cannot make a temporary folder\n");
    return 1;
  }
  auto p2pPort = FreeLoopbackPort();
  auto rpcPort = FreeLoopbackPort();
  while (rpcPort && p2pPort && *rpcPort == *p2pPort) rpcPort = FreeLoopbackPort();
  if (!p2pPort || !rpcPort) {
    fmt::print(stderr, "orvane-load: {}\n", !p2pPort ? p2pPort.error() : rpcPort.error());
    return 1;
  }
  const std::string logPath = dir.path() + "/node.log";
  auto node = NodeProcess::Start(
      opt.node,
      // No web listener: its default address may be another node's on this machine.
      {"-datadir", dir.path() + "/data", "-listen", fmt::format("127.0.0.1:{}", *p2pPort), "-rpc",
       fmt::format("127.0.0.1:{}", *rpcPort), "-web", ""},
      logPath);
  if (!node) {
    fmt::print(stderr, "orvane-load: start {}: {}\n", opt.node, node.error());
    return 1;
  }
  fmt::print("node: pid {}, JSON-RPC 127.0.0.1:{}, data {}\n", (*node)->pid(), *rpcPort,
             dir.path());

  Tally tally;
  std::vector<std::string> fatal;  // checks that ended the run early
  const Clock::time_point origin = Clock::now();
  RpcConn conn(*rpcPort, kRpcTimeout);

  // The node answers once its JSON-RPC server listens.
  std::optional<uint64_t> head;
  for (auto deadline = origin + kStartTimeout; !head && Clock::now() < deadline && !gInterrupted;) {
    if (!(*node)->Running()) break;
    auto r = conn.CallResult("orvane_blockNumber", json::array());
    if (r) head = ParseQuantity(*r);
    if (!head) std::this_thread::sleep_for(50ms);
  }

  ChainWatcher watcher(*rpcPort, origin, tally);
  std::vector<WorkerStats> stats(static_cast<size_t>(opt.readers + opt.keys));
  std::vector<std::vector<AcceptedTx>> accepted(static_cast<size_t>(opt.keys));
  std::vector<RssSample> rss;
  double driveSeconds = 0;
  if (!head) {
    fatal.push_back(fmt::format("the node did not answer JSON-RPC ({})",
                                (*node)->Running() ? "time-out" : (*node)->ExitText()));
  } else {
    watcher.Start(*head);
    auto keys = FundKeys(conn, opt.keys);
    if (!keys) {
      fatal.push_back(fmt::format("fund {} keys: {}", opt.keys, keys.error()));
    } else {
      fmt::print("funded {} keys in {:.1f} s\n", opt.keys, SecondsBetween(origin, Clock::now()));
      types::TypeRegistry signing;  // numbered as a wallet numbers its first hash
      signing.Ensure(types::TypeId::kAddress);

      const Clock::time_point driveStart = Clock::now();
      const auto driveEnd = driveStart + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(opt.seconds));
      const auto interval = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(opt.keys / opt.rate));
      std::vector<std::thread> workers;
      for (int i = 0; i < opt.readers; ++i) {
        workers.emplace_back(ReadLoop, *rpcPort, std::cref(*keys), std::cref(watcher), driveEnd,
                             static_cast<uint64_t>(i) + 1, std::ref(stats[i]), std::ref(tally));
      }
      for (int k = 0; k < opt.keys; ++k) {
        // Staggered so that the keys together send at an even pace.
        const auto first = driveStart + interval * k / opt.keys;
        workers.emplace_back(SubmitLoop, *rpcPort, std::cref((*keys)[k]), std::ref(signing),
                             std::cref(watcher), origin, first, interval, driveEnd,
                             std::ref(stats[opt.readers + k]), std::ref(tally),
                             std::ref(accepted[k]));
      }
      for (auto next = driveStart; Clock::now() < driveEnd && !gInterrupted; next += 1s) {
        std::this_thread::sleep_until(next);
        if (auto kb = (*node)->RssKb()) {
          rss.push_back({SecondsBetween(driveStart, Clock::now()), *kb});
        }
        if (!(*node)->Running()) break;
      }
      for (auto& w : workers) w.join();
      driveSeconds = SecondsBetween(driveStart, Clock::now());

      // The last transactions may wait for the block after the next.
      uint64_t lastHead = 0;
      for (const auto& list : accepted) {
        for (const AcceptedTx& tx : list) lastHead = std::max(lastHead, tx.headBefore);
      }
      const auto drainEnd =
          Clock::now() + std::chrono::duration<double>((kAllowedBlocks + 1) * kBlockSeconds + 5);
      while (watcher.Fetched() < lastHead + kAllowedBlocks && Clock::now() < drainEnd &&
             !gInterrupted && (*node)->Running()) {
        std::this_thread::sleep_for(50ms);
      }
    }
  }
  watcher.Stop();
  bool killed = false;
  const std::string exit = (*node)->Stop(kStopGrace, &killed);
  if (gInterrupted) fatal.push_back("interrupted");

  // The figures.
  uint64_t requests = 0;
  std::vector<uint32_t> latencies;
  for (WorkerStats& s : stats) {
    requests += s.requests;
    latencies.insert(latencies.end(), s.latencyUs.begin(), s.latencyUs.end());
  }
  std::vector<AcceptedTx> txs;
  for (auto& list : accepted) txs.insert(txs.end(), list.begin(), list.end());
  const uint32_t p50 = Percentile(latencies, 0.50);
  const uint32_t p99 = Percentile(latencies, 0.99);
  const InclusionCheck inc =
      CheckInclusion(txs, watcher.Included(), watcher.Arrivals(), kAllowedBlocks);
  const BlockTiming timing = MeasureBlocks(watcher.Arrivals());
  const MemoryCheck mem = CheckMemory(rss, opt.warmup, kMaxRssGrowth);
  const auto failures = tally.Failures();
  const auto refusals = tally.Refusals();
  const auto logProblems = NodeLogProblems(logPath);

  std::vector<std::string> failed = fatal;
  fmt::print("requests: {} in {:.1f} s = {:.0f} req/s ({} readers, {} submitting keys)\n", requests,
             driveSeconds, driveSeconds > 0 ? static_cast<double>(requests) / driveSeconds : 0.0,
             opt.readers, opt.keys);
  fmt::print("latency: p50 {:.3f} ms, p99 {:.3f} ms\n", p50 / 1000.0, p99 / 1000.0);
  uint64_t failureCount = 0;
  for (const auto& [what, n] : failures) failureCount += n;
  fmt::print("failures: {}\n", failureCount);
  for (const auto& [what, n] : failures) fmt::print("  {} x {}\n", n, what);
  if (failureCount > 0) failed.push_back(fmt::format("{} failed requests", failureCount));
  uint64_t refusalCount = 0;
  for (const auto& [what, n] : refusals) refusalCount += n;
  fmt::print("refused submissions: {}\n", refusalCount);
  for (const auto& [what, n] : refusals) fmt::print("  {} x {}\n", n, what);

  fmt::print(
      "transactions: {} accepted ({:.1f}/s, capacity {:.0f}/s), {} in time, {} late, {} missing; "
      "longest wait {} blocks, {:.1f} s; largest block {} txs\n",
      inc.accepted, driveSeconds > 0 ? static_cast<double>(inc.accepted) / driveSeconds : 0.0,
      kBlockCapacity / kBlockSeconds, inc.included, inc.late, inc.missing, inc.maxBlocks,
      inc.maxSeconds, watcher.LargestBlock());
  for (const std::string& e : inc.examples) fmt::print("  {}\n", e);
  if (!inc.ok()) failed.push_back("transactions late or lost");
  if (head && inc.accepted == 0) failed.push_back("no transaction accepted");

  fmt::print(
      "blocks: {} intervals, mean {:.2f} s, largest gap {:.2f} s before height {} (limit {:.2f} "
      "s)\n",
      timing.intervals, timing.meanInterval, timing.maxGap, timing.maxGapHeight,
      kMaxGapFactor * kBlockSeconds);
  if (head && timing.intervals == 0) failed.push_back("no blocks seen");
  if (timing.intervals > 0 && timing.maxGap > kMaxGapFactor * kBlockSeconds) {
    failed.push_back("a block came late");
  }
  if (timing.intervals > 0 &&
      std::abs(timing.meanInterval - kBlockSeconds) > kMaxMeanDrift * kBlockSeconds) {
    failed.push_back("blocks off their period");
  }

  if (mem.sampled) {
    fmt::print(
        "memory (VmRSS): first after {:.0f} s {}, last {}, max {}: {:+.1f} % ({}, limit {:.0f} "
        "%){}\n",
        opt.warmup, Mib(mem.firstKb), Mib(mem.lastKb), Mib(mem.maxKb), mem.growth * 100,
        mem.flat ? "flat" : "growing", kMaxRssGrowth * 100,
        opt.memoryCheck ? "" : ", not checked");
    if (!mem.flat && opt.memoryCheck) failed.push_back("memory grew");
  } else if (head && opt.memoryCheck) {
    fmt::print("memory (VmRSS): fewer than two samples after the {:.0f} s warm-up\n", opt.warmup);
    failed.push_back("memory not sampled");
  }

  fmt::print("node: {}{}\n", exit, killed ? " (killed: the terminate signal did not stop it)" : "");
  if (killed || exit != "exit status 0") failed.push_back("node did not stop cleanly");
  for (const std::string& line : logProblems) fmt::print("  node log: {}\n", line);
  if (!logProblems.empty()) failed.push_back("node logged failures");

  if (failed.empty()) {
    fmt::print("result: PASS\n");
    return 0;
  }
  fmt::print("result: FAIL ({})\n", fmt::join(failed, "; "));
  std::ifstream log(logPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  const size_t from = lines.size() > 20 ? lines.size() - 20 : 0;
  fmt::print("last lines of the node's log:\n");
  for (size_t i = from; i < lines.size(); ++i) fmt::print("  {}\n", lines[i]);
  return 1;
}

}  // namespace
}  // namespace orvane::load

int main(int argc, char** argv) {
  auto opt = orvane::load::ParseOptions(argc, argv);
  if (!opt) {
    std::fputs(orvane::load::kUsage, stderr);
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = orvane::load::OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    return orvane::load::Run(*opt);
  } catch (const std::exception& e) {
    // Errors travel as values; this only catches what a library threw past them.
    std::fprintf(stderr, "orvane-load: %s\n", e.what());
    return 1;
  }
}
