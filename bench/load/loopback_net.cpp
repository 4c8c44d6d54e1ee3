/*
 * Brings up a whole validator network in one call and measures how its chain grows. Start writes
 * the network, launches every member with all others as seeds and returns only when each has
 * reached height 3, with the genesis hash and the sorted validator list filled in. Height and
 * HashAt turn a failed call into 0 or an empty string, and the waiting loops build on that.
 * HeightWatch samples the highest head from a thread of its own into a list guarded by a mutex;
 * the network must outlive it.
 */
#include "load/loopback_net.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "load/rpc_conn.hpp"

namespace orvane::load {

namespace {

using namespace std::chrono_literals;
// Bounds how long one silent member can hold up a height or hash query, or a sampling round.
constexpr auto kRpcTimeout = 5s;

// Runs "orvane-node testnet" to its end; its output goes to logPath.
Error RunTestnet(const std::string& nodeBin, const std::string& out, int validators, int period,
                 const std::string& logPath) {
  auto p = NodeProcess::Start(nodeBin,
                              // Rules 0: the hostile peers speak chain ID 1.
                              {"testnet", "-validators", std::to_string(validators), "-out", out,
                               "-period", std::to_string(period), "-rules", "0"},
                              logPath);
  if (!p) return p.error();
  for (auto deadline = std::chrono::steady_clock::now() + 30s; (*p)->Running();) {
    if (std::chrono::steady_clock::now() > deadline) return Error::New("testnet did not finish");
    std::this_thread::sleep_for(20ms);
  }
  if ((*p)->ExitText() != "exit status 0") return Errorf("testnet: {}", (*p)->ExitText());
  return {};
}

}  // namespace

// Any failure returns early and drops net, whose destructor stops the members already running.
Result<std::unique_ptr<LoopbackNetwork>> LoopbackNetwork::Start(const std::string& nodeBin,
                                                                const std::string& folder,
                                                                int validators, int period,
                                                                std::chrono::seconds timeout) {
  std::unique_ptr<LoopbackNetwork> net(new LoopbackNetwork());
  const std::string out = folder + "/net";
  if (auto err = RunTestnet(nodeBin, out, validators, period, folder + "/testnet.log"))
    return Fail(err);
  std::vector<uint16_t> taken;
  // A free port is not held after it is found, so the same number can come up twice; taken filters
  // repeats and gives up after 100 tries.
  auto port = [&]() -> Result<uint16_t> {
    for (int tries = 0; tries < 100; ++tries) {
      auto p = FreeLoopbackPort();
      if (!p) return p;
      if (std::find(taken.begin(), taken.end(), *p) == taken.end()) {
        taken.push_back(*p);
        return *p;
      }
    }
    return Fail(Error::New("no free port"));
  };
  // All ports are chosen before the first launch, because every member's seed list names the ports
  // of all the others.
  for (int i = 1; i <= validators; ++i) {
    Member m;
    m.dataDir = fmt::format("{}/node{}", out, i);
    m.logPath = fmt::format("{}/node{}.log", folder, i);
    auto p2p = port();
    auto rpc = port();
    if (!p2p || !rpc) return Fail(Error::New("no free port"));
    m.p2pPort = *p2p;
    m.rpcPort = *rpc;
    net->members_.push_back(std::move(m));
  }
  for (auto& m : net->members_) {
    std::string seeds;
    for (const auto& other : net->members_) {
      // Compares addresses to leave the member out of its own seeds: with three members each gets
      // two.
      if (&other == &m) continue;
      seeds += fmt::format("{}127.0.0.1:{}", seeds.empty() ? "" : ",", other.p2pPort);
    }
    auto p = NodeProcess::Start(
        nodeBin,
        {"-genesis", out + "/genesis.json", "-datadir", m.dataDir, "-listen",
         fmt::format("127.0.0.1:{}", m.p2pPort), "-rpc", fmt::format("127.0.0.1:{}", m.rpcPort),
         "-web", "", "-seed-nodes", seeds},
        m.logPath);
    if (!p) return Fail(p.error());
    m.proc = std::move(*p);
  }
  for (auto deadline = std::chrono::steady_clock::now() + timeout;;
       std::this_thread::sleep_for(200ms)) {
    bool ready = true;
    // A member that does not answer yet reports height 0 and so keeps the network unready.
    for (size_t i = 0; i < net->size(); ++i) ready = ready && net->Height(i) >= 3;
    if (ready) break;
    // Looks for dead processes on each round, so a crash is reported with its exit status instead
    // of using up the whole timeout.
    for (auto& m : net->members_) {
      if (!m.proc->Running()) return Fail(Errorf("{} ended: {}", m.dataDir, m.proc->ExitText()));
    }
    if (std::chrono::steady_clock::now() > deadline)
      return Fail(Error::New("the network did not reach height 3"));
  }
  RpcConn conn(net->members_[0].rpcPort, kRpcTimeout);
  auto genesis = conn.CallResult("orvane_getBlockByNumber", nlohmann::json::array({0}));
  if (!genesis || !genesis->contains("hash")) return Fail(Error::New("no genesis block"));
  std::string hash = (*genesis)["hash"].get<std::string>();
  net->genesisHash_ = hash;
  net->period_ = period;
  std::ifstream in(out + "/genesis.json");
  // With exceptions turned off, a broken file gives a value that is not an object, and the
  // validator list stays empty.
  const auto gen = nlohmann::json::parse(in, nullptr, false);
  if (gen.is_object() && gen.contains("alloc")) {
    for (const auto& [address, account] : gen["alloc"].items()) {
      // Only accounts with a stake in the genesis allocation count as validators.
      if (account.contains("stake")) net->validators_.push_back(address);
    }
  }
  // LatestSlotOf takes an address's position in this sorted list as its turn.
  std::sort(net->validators_.begin(), net->validators_.end());
  return net;
}

// Stops members one after another, each with up to 10 s. proc is null for members not yet launched
// when Start failed.
LoopbackNetwork::~LoopbackNetwork() {
  for (auto& m : members_) {
    bool killed = false;
    if (m.proc) m.proc->Stop(10s, &killed);
  }
}

// Finds the start of the address's latest slot at or before now by stepping back to its turn. With
// period 5, four validators, index 1 and now 63, slot 12 steps back over 11 and 10 to 9, since 9 %
// 4 is 1, and the result is 45. An address that is not a validator gets now back unchanged.
int64_t LoopbackNetwork::LatestSlotOf(const std::string& address, int64_t now) const {
  auto it = std::find(validators_.begin(), validators_.end(), address);
  if (it == validators_.end()) return now;
  const auto n = static_cast<int64_t>(validators_.size());
  const int64_t index = it - validators_.begin();
  int64_t slot = now / period_;
  while (slot % n != index) --slot;
  return slot * period_;
}

// 0 stands both for a chain at genesis and for a failed call.
uint64_t LoopbackNetwork::Height(size_t i) const {
  RpcConn conn(members_[i].rpcPort, kRpcTimeout);
  auto r = conn.CallResult("orvane_blockNumber", nlohmann::json::array());
  return r ? ParseQuantity(*r).value_or(0) : 0;
}

std::string LoopbackNetwork::HashAt(size_t i, uint64_t height) const {
  RpcConn conn(members_[i].rpcPort, kRpcTimeout);
  auto r = conn.CallResult("orvane_getBlockByNumber", nlohmann::json::array({height}));
  return r && r->is_object() && r->contains("hash") ? (*r)["hash"].get<std::string>() : "";
}

// Member 0 is the reference for the others. The deadline is checked after each comparison, so even
// a zero timeout compares once.
bool LoopbackNetwork::WaitSameHead(std::chrono::milliseconds timeout) const {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;;
       std::this_thread::sleep_for(100ms)) {
    const uint64_t h = Height(0);
    const std::string hash = HashAt(0, h);
    // An empty hash means the call failed; without this test, members that all fail to answer
    // would count as agreeing.
    bool same = !hash.empty();
    // Sharing the block at h is not enough: a member that is already past h has another head.
    for (size_t i = 1; same && i < size(); ++i) same = HashAt(i, h) == hash && Height(i) == h;
    if (same) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

HeightWatch::HeightWatch(const LoopbackNetwork& net)
    : net_(net), start_(std::chrono::steady_clock::now()) {
  // start_ is set in the initializer list, before the thread runs, because the thread's calls to
  // Now count from it.
  thread_ = std::thread([this] {
    std::vector<std::unique_ptr<RpcConn>> conns;
    for (size_t i = 0; i < net_.size(); ++i) {
      conns.push_back(std::make_unique<RpcConn>(net_.member(i).rpcPort, kRpcTimeout));
    }
    while (!stop_) {
      uint64_t highest = 0;
      for (auto& c : conns) {
        auto r = c->CallResult("orvane_blockNumber", nlohmann::json::array());
        // A member that does not answer adds 0, which cannot lower the maximum.
        highest = std::max(highest, r ? ParseQuantity(*r).value_or(0) : 0);
      }
      {
        // Held only for the append and not during the calls, so a slow member does not block
        // HighestAt.
        std::lock_guard lock(mu_);
        samples_.push_back({Now(), highest});
      }
      std::this_thread::sleep_for(100ms);
    }
  });
}

// The join waits for the current round to end, so the thread no longer touches the samples or the
// mutex when they are destroyed.
HeightWatch::~HeightWatch() {
  stop_ = true;
  thread_.join();
}

double HeightWatch::Now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

// Takes the maximum and not the latest sample: a round in which no member answered is stored as 0
// and would look like a lost chain. Before the first sample the result is 0.
uint64_t HeightWatch::HighestAt(double t) const {
  std::lock_guard lock(mu_);
  uint64_t h = 0;
  for (const auto& s : samples_) {
    if (s.at <= t) h = std::max(h, s.height);
  }
  return h;
}

// Slides the window in steps of half a second and takes the growth in height across it. From 0 to
// 10 with window 4, t runs from 0 to 6; heights 3 at 0 and 5 at 4 give 2 for the first position.
// Times are on the scale of Now.
uint64_t HeightWatch::FewestBlocksPerWindow(double from, double to, double window) const {
  // A range shorter than the window is measured as one window of its own length.
  window = std::min(window, to - from);
  uint64_t fewest = UINT64_MAX;
  // The small tolerance keeps rounding from dropping the last window, which ends exactly at to.
  for (double t = from; t + window <= to + 1e-9; t += 0.5) {
    const uint64_t a = HighestAt(t);
    const uint64_t b = HighestAt(t + window);
    fewest = std::min(fewest, b > a ? b - a : 0);
  }
  return fewest == UINT64_MAX ? 0 : fewest;
}

}  // namespace orvane::load
