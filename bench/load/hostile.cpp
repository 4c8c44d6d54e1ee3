// orvane-hostile: the JSON-RPC memory attacks against a real node, one fresh node per attack,
// reporting the node's peak resident memory (VmHWM) and whether it still serves afterwards:
//   bodies   150 request bodies of just under 10 MiB, sent but for their last byte, held open
//   ws       50 WebSocket messages of just under 10 MiB, sent but for their last byte
//   headers  300 request headers of about 1 MiB that never end
// usage: orvane-hostile --node <path to orvane-node> [--attack bodies|ws|headers|all]
// Every connection goes to loopback; every node started here is stopped before it returns.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "load/node_process.hpp"
#include "load/rpc_conn.hpp"

namespace {

using namespace orvane;
using namespace orvane::load;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kAlmost10MiB = (10 << 20) - 4096;

// A connected blocking socket; -1 when the node refuses it.
int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};  // a node that stops reading must not hold the driver
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends as much of data as the node takes; false when it stopped taking it.
bool SendAll(int fd, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

uint64_t PeakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::vector<int> Bodies(uint16_t port) {
  std::vector<int> fds;
  const std::string head = fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kAlmost10MiB);
  const std::string body(kAlmost10MiB - 1, ' ');
  for (int i = 0; i < 150; ++i) {
    int fd = Connect(port);
    if (fd < 0) continue;
    if (SendAll(fd, head)) SendAll(fd, body);
    fds.push_back(fd);
  }
  return fds;
}

std::vector<int> WebSockets(uint16_t port) {
  std::vector<int> fds;
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // One binary frame of kAlmost10MiB bytes, masked with the key 0, all but its last byte.
  std::string frame = {'\x82', '\xff'};
  for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((kAlmost10MiB >> shift) & 0xff);
  frame += std::string(4, '\0');
  frame += std::string(kAlmost10MiB - 1, ' ');
  for (int i = 0; i < 50; ++i) {
    int fd = Connect(port);
    if (fd < 0) continue;
    char reply[1024];
    if (SendAll(fd, upgrade) && recv(fd, reply, sizeof reply, 0) > 0) SendAll(fd, frame);
    fds.push_back(fd);
  }
  return fds;
}

std::vector<int> Headers(uint16_t port) {
  std::vector<int> fds;
  const std::string header = "POST / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string((1 << 20) - 4096, 'a');
  for (int i = 0; i < 300; ++i) {
    int fd = Connect(port);
    if (fd < 0) continue;
    SendAll(fd, header);
    fds.push_back(fd);
  }
  return fds;
}

// Whether the node has a web listener to turn off (builds from before it had none).
bool HasWebFlag(const std::string& binary) {
  std::FILE* p = popen((binary + " -h 2>&1").c_str(), "r");
  if (p == nullptr) return false;
  std::string usage;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) usage.append(buf, n);
  pclose(p);
  return usage.find("-web") != std::string::npos;
}

int RunAttack(const std::string& binary, const std::string& attack) {
  char tmpl[] = "/tmp/orvane-hostile-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  auto rpc = FreeLoopbackPort();
  if (!rpc) return 1;
  std::vector<std::string> args = {"-datadir", dir + "/data", "-listen", "127.0.0.1:0", "-rpc",
                                   fmt::format("127.0.0.1:{}", *rpc)};
  if (HasWebFlag(binary)) args.insert(args.end(), {"-web", ""});
  auto node = NodeProcess::Start(binary, args, dir + "/node.log");
  if (!node) {
    fmt::print(stderr, "start: {}\n", node.error());
    return 1;
  }
  RpcConn conn(*rpc, 10s);
  std::optional<uint64_t> before;
  for (int i = 0; i < 200 && !before; ++i) {
    if (auto r = conn.CallResult("orvane_blockNumber", nlohmann::json::array())) before = ParseQuantity(*r);
    if (!before) std::this_thread::sleep_for(50ms);
  }
  const uint64_t baseKb = PeakKb((*node)->pid());
  auto t0 = Clock::now();
  std::vector<int> fds = attack == "bodies" ? Bodies(*rpc) : attack == "ws" ? WebSockets(*rpc) : Headers(*rpc);
  const double sendSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::this_thread::sleep_for(1s);

  // An honest call while the attackers still hold their connections, and a block after it.
  RpcConn honest(*rpc, 10s);
  auto c0 = Clock::now();
  auto head = honest.CallResult("orvane_blockNumber", nlohmann::json::array());
  const double callMs = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
  std::optional<uint64_t> after;
  for (int i = 0; i < 140 && (!after || after <= (head ? ParseQuantity(*head) : std::nullopt)); ++i) {
    std::this_thread::sleep_for(50ms);
    if (auto r = honest.CallResult("orvane_blockNumber", nlohmann::json::array())) after = ParseQuantity(*r);
  }
  const uint64_t peakKb = PeakKb((*node)->pid());
  fmt::print("{:<8} peak {:>5} MiB (at start {:>3} MiB)  {} connections sent in {:.1f} s  honest call {} in "
             "{:.1f} ms  next block {}\n",
             attack, peakKb / 1024, baseKb / 1024, fds.size(), sendSeconds, head ? "answered" : "FAILED",
             callMs, after && head && after > ParseQuantity(*head) ? "produced" : "MISSING");
  for (int fd : fds) close(fd);
  bool killed = false;
  (*node)->Stop(15s, &killed);
  std::system(("rm -rf " + dir).c_str());
  return head && after ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary;
  std::string attack = "all";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string arg = argv[i];
    if (arg == "--node") binary = argv[i + 1];
    if (arg == "--attack") attack = argv[i + 1];
  }
  if (binary.empty()) {
    std::fputs("usage: orvane-hostile --node <path to orvane-node> [--attack bodies|ws|headers|all]\n", stderr);
    return 2;
  }
  int status = 0;
  for (const char* a : {"bodies", "ws", "headers"}) {
    if (attack == "all" || attack == a) status |= RunAttack(binary, a);
  }
  return status;
}
