/*
 * Builds a network of node programs on loopback and queries them over JSON-RPC. Add picks ports
 * and records a member, and Start then spawns its program with a seed list drawn from the members
 * known at that moment, so validators added later are not in it. Call posts one request, Height
 * reads a block number out of the answer, and WaitHeight repeats that until the named members have
 * caught up.
 */
#include "testutil/testnet.hpp"

#include <csignal>
#include <thread>

#include "testutil/testutil.hpp"

namespace orvane::testutil {

using json = nlohmann::json;

ExitStatus RunTestnet(const std::string& nodeBin, const std::vector<std::string>& args, std::string* out,
                      std::chrono::seconds timeout) {
  std::vector<std::string> all = {"testnet"};
  all.insert(all.end(), args.begin(), args.end());
  auto p = Process::Start(nodeBin, all);
  if (!p) {
    if (out) *out = p.error().message();
    // A default ExitStatus has exited false, so Success() is false although no signal was
    // involved.
    return ExitStatus{};
  }
  auto status = (*p)->Wait(timeout);
  // Read before the kill below, so after a time-out it holds what was printed up to then, followed
  // by the time-out message.
  if (out) *out = (*p)->Stdout() + (*p)->Stderr();
  if (!status) {
    (void)(*p)->Signal(SIGKILL);
    (void)(*p)->Wait(timeout);
    if (out) *out += status.error().message();
    return ExitStatus{};
  }
  return *status;
}

Testnet::Testnet(std::string nodeBin, std::filesystem::path net) : nodeBin_(std::move(nodeBin)), net_(std::move(net)) {}

// Signals the members in one pass; the Process destructors that run afterwards do the reaping.
Testnet::~Testnet() {
  for (auto& m : members_) {
    if (m.proc) (void)m.proc->Signal(SIGKILL);
  }
}

// A free port none of the members has taken: a port just released may be handed out again.
uint16_t Testnet::newPort() {
  while (true) {
    const uint16_t port = FreeLoopbackPort();
    // insert reports false for a port already in the set, and the loop then asks for another.
    // Ports are not given back, so they stay distinct for the life of the Testnet.
    if (ports_.insert(port).second) return port;
  }
}

// The returned reference points into a vector: a later Add may move the members and invalidate it,
// so look the member up again with Find.
TestnetMember& Testnet::Add(const std::string& name, const std::string& dataDir) {
  const uint16_t rpc = newPort();
  members_.push_back(TestnetMember{name, dataDir, rpc, "127.0.0.1:" + std::to_string(newPort()), nullptr});
  return members_.back();
}

TestnetMember* Testnet::Find(const std::string& name) {
  for (auto& m : members_) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

Error Testnet::Start(TestnetMember& m, std::chrono::seconds timeout) {
  std::string seeds;
  for (const auto& other : members_) {
    // rfind at position 0 tests for the prefix "node". With node0, node1 and f1 added, node0 gets
    // node1's address as its seed, and f1 gets both, joined by a comma.
    if (other.name.rfind("node", 0) == 0 && other.name != m.name) seeds += (seeds.empty() ? "" : ",") + other.p2p;
  }
  auto p = Process::Start(nodeBin_, {"-genesis", (net_ / "genesis.json").string(), "-datadir", m.dataDir, "-listen",
                                     m.p2p, "-rpc", "127.0.0.1:" + std::to_string(m.rpcPort), "-web", "",
                                     "-seed-nodes", seeds});
  if (!p) return p.error();
  m.proc = std::move(*p);
  if (!m.proc->WaitForStderr("JSON-RPC server on", timeout)) {
    return Errorf("{} did not start its JSON-RPC server:\n{}", m.name, m.proc->Stderr());
  }
  return Error();
}

json Testnet::Call(const TestnetMember& m, const std::string& method, const json& params) {
  json req = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}, {"id", 1}};
  auto body = HttpPost(m.rpcPort, req.dump());
  if (!body) return json();
  // The false turns off parse exceptions: a body that is not JSON gives a discarded value, which
  // fails the is_object check in Height.
  return json::parse(*body, nullptr, false);
}

// An absent answer or one without a string result counts as height 0. The number is read as
// hexadecimal, so "0x1a" gives 26.
uint64_t Testnet::Height(const TestnetMember& m) {
  json r = Call(m, "orvane_blockNumber");
  if (!r.is_object() || !r.contains("result") || !r["result"].is_string()) return 0;
  return std::stoull(r["result"].get<std::string>(), nullptr, 16);
}

bool Testnet::WaitHeight(const std::vector<std::string>& names, uint64_t height, std::chrono::seconds timeout) {
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(200ms)) {
    bool all = true;
    for (const auto& n : names) {
      const TestnetMember* m = Find(n);
      // Once one member is unknown or behind, the short circuit skips the remaining calls of this
      // round. An unknown name keeps the wait going until the time runs out.
      all = all && m && Height(*m) >= height;
    }
    if (all) return true;
  }
  return false;
}

std::string Testnet::Logs() const {
  std::string all;
  for (const auto& m : members_) {
    if (m.proc) all += "==== " + m.name + "\n" + m.proc->Stderr();
  }
  return all;
}

}  // namespace orvane::testutil
