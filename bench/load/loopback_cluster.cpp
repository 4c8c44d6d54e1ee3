/*
 * Prepares a network of node processes on disk and then starts, kills, restarts and questions its
 * nodes one by one. Make runs the testnet command to its end and gives each validator its folder,
 * ports and log path; Start later launches a single node from that record, so a killed node comes
 * back with the same identity. The RPC helpers open a connection per call and keep no state
 * between calls. Node records sit behind unique_ptr, so references handed out stay valid while the
 * list grows. Two free functions measure how well slots were filled and how much CPU time a
 * process used.
 */
#include "load/loopback_cluster.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "load/rpc_conn.hpp"

namespace orvane::load {

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so a log can be polled before it exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// Every failure returns early and drops the partly built net.
Result<std::unique_ptr<LoopbackNet>> LoopbackNet::Make(const std::string& binary, int validators,
                                                       int period) {
  // The constructor is private, which make_unique cannot reach.
  std::unique_ptr<LoopbackNet> net(new LoopbackNet(binary, period));
  if (net->dir_.path().empty()) return Fail(Error::New("no temporary folder"));
  const std::string out = net->dir_.path() + "/net";
  auto proc = NodeProcess::Start(binary,
                                 // Rules 0: the hostile peers speak chain ID 1.
                                 {"testnet", "-validators", std::to_string(validators), "-out", out,
                                  "-period", std::to_string(period), "-rules", "0"},
                                 net->dir_.path() + "/testnet.log");
  if (!proc) return Fail(proc.error());
  // Polls every 20 ms until the command ends by itself; after 60 s the early return drops the
  // process.
  for (auto deadline = std::chrono::steady_clock::now() + 60s; (*proc)->Running();) {
    if (std::chrono::steady_clock::now() > deadline)
      return Fail(Error::New("testnet command did not end"));
    std::this_thread::sleep_for(20ms);
  }
  // The command's own output is in the log file, so its text is added to the error.
  if ((*proc)->ExitText() != "exit status 0") {
    return Fail(Errorf("testnet: {}: {}", (*proc)->ExitText(),
                       ReadFile(net->dir_.path() + "/testnet.log")));
  }
  net->genesis_ = out + "/genesis.json";
  for (int i = 1; i <= validators; ++i) {
    auto node = std::make_unique<Node>();
    node->name = "node" + std::to_string(i);
    node->dataDir = out + "/" + node->name;
    net->nodes_.push_back(std::move(node));
  }
  // Two ports each, so four validators take eight. They are fixed here, before any node runs, so
  // that Start can name a seed that is not yet up.
  for (auto& node : net->nodes_) {
    auto p2p = net->newPort();
    auto rpc = net->newPort();
    if (!p2p || !rpc) return Fail(Error::New("no free port"));
    node->p2p = fmt::format("127.0.0.1:{}", *p2p);
    node->rpcPort = *rpc;
    node->logPath = net->dir_.path() + "/" + node->name + ".log";
  }
  return net;
}

// The body runs before members are destroyed, so the nodes are gone before dir_ is released.
LoopbackNet::~LoopbackNet() {
  for (auto& node : nodes_) node->proc.reset();  // kills and reaps
}

// Ports stay in ports_ for the life of the net, so a killed node's port is not handed to another
// node.
Result<uint16_t> LoopbackNet::newPort() {
  // A port just released may come back: no two nodes may share one.
  for (int i = 0; i < 100; ++i) {
    auto port = FreeLoopbackPort();
    if (!port) return port;
    if (std::find(ports_.begin(), ports_.end(), *port) == ports_.end()) {
      ports_.push_back(*port);
      return *port;
    }
  }
  return Fail(Error::New("no free port"));
}

// The name should not begin with "node": Validators would then count the follower as a validator.
LoopbackNet::Node& LoopbackNet::AddFollower(const std::string& name) {
  auto node = std::make_unique<Node>();
  node->name = name;
  node->dataDir = dir_.path() + "/" + name;
  node->p2p = fmt::format("127.0.0.1:{}", newPort().value_or(0));
  node->rpcPort = newPort().value_or(0);
  node->logPath = dir_.path() + "/" + name + ".log";
  nodes_.push_back(std::move(node));
  return *nodes_.back();
}

// An unknown name gives the first node, so the list must not be empty.
LoopbackNet::Node& LoopbackNet::At(const std::string& name) {
  for (auto& node : nodes_) {
    if (node->name == name) return *node;
  }
  return *nodes_.front();
}

std::vector<LoopbackNet::Node*> LoopbackNet::Validators() {
  std::vector<Node*> out;
  for (auto& node : nodes_) {
    // rfind with position 0 tests only the beginning of the name: "node2" matches, "follower" does
    // not.
    if (node->name.rfind("node", 0) == 0) out.push_back(node.get());
  }
  return out;
}

// Also restarts a node. Success means the log shows the JSON-RPC line; after a timeout the process
// stays in node.proc until Kill, another Start or the destructor.
Error LoopbackNet::Start(Node& node, const std::vector<std::string>& seeds) {
  std::string list;
  for (const auto& s : seeds) list += (list.empty() ? "" : ",") + At(s).p2p;
  // The old process must end first, since the new one uses the same ports and data folder.
  node.proc.reset();
  auto proc = NodeProcess::Start(
      binary_,
      {"-genesis", genesis_, "-datadir", node.dataDir, "-listen", node.p2p, "-rpc",
       fmt::format("127.0.0.1:{}", node.rpcPort), "-web", "", "-seed-nodes", list},
      node.logPath);
  if (!proc) return proc.error();
  node.proc = std::move(*proc);
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline;) {
    // Checked on each round, so a node that dies early is reported with its exit status and not as
    // a timeout.
    if (!node.proc->Running()) return Errorf("{} ended: {}", node.name, node.proc->ExitText());
    if (Log(node).find("JSON-RPC server on") != std::string::npos) return {};
    std::this_thread::sleep_for(20ms);
  }
  return Errorf("{} did not start", node.name);
}

// Ports, data folder and log path stay in the record, ready for another Start.
void LoopbackNet::Kill(Node& node) { node.proc.reset(); }

Result<nlohmann::json> LoopbackNet::Call(const Node& node, const std::string& method,
                                         const nlohmann::json& params) const {
  RpcConn conn(node.rpcPort, 10s);
  return conn.CallResult(method, params);
}

std::optional<uint64_t> LoopbackNet::Height(const Node& node) const {
  auto r = Call(node, "orvane_blockNumber");
  return r ? ParseQuantity(*r) : std::nullopt;
}

std::optional<nlohmann::json> LoopbackNet::Block(const Node& node, uint64_t height) const {
  auto r = Call(node, "orvane_getBlockByNumber", nlohmann::json::array({height}));
  if (!r || !r->is_object()) return std::nullopt;
  return *r;
}

// A node that does not answer counts as height 0. The first node that is too low ends the round's
// questions, and the deadline is checked only between rounds, so slow calls can stretch the wait.
bool LoopbackNet::WaitHeight(const std::vector<Node*>& nodes, uint64_t height,
                             std::chrono::milliseconds timeout) const {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
    bool all = true;
    for (const Node* n : nodes) all = all && Height(*n).value_or(0) >= height;
    if (all) return true;
  }
  return false;
}

std::string LoopbackNet::Log(const Node& node) const { return ReadFile(node.logPath); }

std::string LoopbackNet::Logs() const {
  std::string all;
  for (const auto& node : nodes_) all += "==== " + node->name + "\n" + Log(*node);
  return all;
}

std::string LoopbackNet::FaucetKeyPath() const {
  return dir_.path() + "/net/node1/keys/faucet.key";
}

// With period 2, timestamps 10, 12 and 16 fall in slots 5, 6 and 8. For slots 5 to 8 and window 3,
// slots 5-7 and 6-8 hold two filled slots each, so the result is 2. Several blocks in one slot
// count once.
size_t FewestBlocksPerWindow(const std::vector<int64_t>& timestamps, int period, int64_t firstSlot,
                             int64_t lastSlot, size_t window) {
  std::map<int64_t, size_t> perSlot;
  for (int64_t t : timestamps) ++perSlot[t / period];
  if (lastSlot - firstSlot + 1 < static_cast<int64_t>(window)) return window;
  size_t fewest = window;
  for (int64_t start = firstSlot; start + static_cast<int64_t>(window) - 1 <= lastSlot; ++start) {
    size_t n = 0;
    for (int64_t s = start; s < start + static_cast<int64_t>(window); ++s)
      n += perSlot.count(s) ? 1 : 0;
    fewest = std::min(fewest, n);
  }
  return fewest;
}

std::optional<double> CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // Fields after the command name, which is in parentheses and may hold spaces.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Skips the parenthesis and the space after it, so the first word read is field 3; i below
  // therefore follows the numbering of /proc stat, where 14 is user and 15 system time.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // The fields are in clock ticks: 150 + 50 at 100 ticks per second make 2.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace orvane::load
