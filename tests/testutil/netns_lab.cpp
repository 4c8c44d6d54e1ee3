#include "testutil/netns_lab.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace orvane::testutil {

namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// Where `ip netns` keeps its named namespaces.
const fs::path kNetnsDir = "/var/run/netns";

constexpr auto kIpTimeout = 30s;
constexpr int kCapNetAdmin = 12;
constexpr int kCapSysAdmin = 21;

// Labs made by this process so far: part of each lab's names and addresses.
std::atomic<int> next_serial{0};

// The first executable named name in PATH or the system folders; empty when there is none.
std::string FindProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    std::string path = dir + "/" + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

const std::string& IpProgram() {
  static const std::string path = FindProgram("ip");
  return path;
}

const std::string& SetprivProgram() {
  static const std::string path = FindProgram("setpriv");
  return path;
}

// True when the process holds capability bit cap in its effective set.
bool HasCapability(int cap) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (caps >> cap) & 1;
  }
  return false;
}

// Runs the ip program with args; its complaint on standard error when it fails.
Error RunIp(const std::vector<std::string>& args) {
  auto p = Process::Start(IpProgram(), args);
  if (!p) return p.error();
  auto status = (*p)->Wait(kIpTimeout);
  if (!status) return status.error();
  if (!status->Success()) {
    std::string text = (*p)->Stderr();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return Errorf("ip {}: {}: {}", fmt::join(args, " "), status->String(), text);
  }
  return {};
}

// Every process whose network namespace is the one named ns, except this one.
std::vector<pid_t> ProcessesIn(const std::string& ns) {
  std::vector<pid_t> pids;
  struct stat want;
  if (stat((kNetnsDir / ns).c_str(), &want) != 0) return pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    struct stat got;
    if (pid == getpid() || stat((entry.path() / "ns" / "net").c_str(), &got) != 0) continue;
    if (got.st_dev == want.st_dev && got.st_ino == want.st_ino) pids.push_back(pid);
  }
  return pids;
}

// Kills whatever still runs in the namespaces and removes them; a name that does not exist is
// passed over.
void RemoveNamespaces(const std::vector<std::string>& names) {
  for (const std::string& ns : names) {
    for (pid_t pid : ProcessesIn(ns)) kill(pid, SIGKILL);
    std::error_code ec;
    if (!fs::exists(kNetnsDir / ns, ec)) continue;
    // Nothing more to do when it fails: a namespace left over is listed by the next lab,
    // which removes it, and by the checks that run after the tests.
    (void)RunIp({"netns", "delete", ns});
  }
}

// Removes the namespaces of labs whose process has ended without removing them.
void RemoveStale() {
  static const std::regex pattern("ol([0-9]+)-([0-9]+(h[0-9]+|br|ctl)|probe)");
  std::vector<std::string> stale;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, pattern)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(m[1].str()));
    if (pid == getpid() || kill(pid, 0) == 0 || errno == EPERM) continue;
    stale.push_back(name);
  }
  RemoveNamespaces(stale);
}

// Makes a namespace with a bridge and a veth pair in it and removes it again; the reason why
// not when that fails.
std::string Probe() {
  if (IpProgram().empty()) return "no ip program (install iproute2)";
  if (SetprivProgram().empty()) return "no setpriv program (install util-linux)";
  if (!HasCapability(kCapNetAdmin) || !HasCapability(kCapSysAdmin)) {
    return fmt::format("needs CAP_NET_ADMIN and CAP_SYS_ADMIN (run as root; uid is {})", getuid());
  }
  const std::string ns = fmt::format("ol{}-probe", getpid());
  Error err = RunIp({"netns", "add", ns});
  if (!err) err = RunIp({"-n", ns, "link", "add", "p0", "type", "bridge"});
  if (!err) err = RunIp({"-n", ns, "link", "add", "p1", "type", "veth", "peer", "name", "p2"});
  RemoveNamespaces({ns});
  return err ? "cannot make a network namespace: " + err.message() : "";
}

}  // namespace

Error RunInNetns(const std::string& ns, const std::function<void()>& fn) {
  Error err;
  std::exception_ptr thrown;
  std::thread thread([&] {
    UniqueFd fd(open((kNetnsDir / ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      err = Errorf("open namespace {}: {}", ns, std::strerror(errno));
      return;
    }
    if (setns(fd.get(), CLONE_NEWNET) != 0) {
      err = Errorf("join namespace {}: {}", ns, std::strerror(errno));
      return;
    }
    try {
      fn();
    } catch (...) {
      thrown = std::current_exception();
    }
  });
  thread.join();
  if (thrown) std::rethrow_exception(thrown);
  return err;
}

const std::string& NetnsLab::Unavailable() {
  static const std::string reason = Probe();
  return reason;
}

Result<std::unique_ptr<NetnsLab>> NetnsLab::Create(int hosts) {
  if (hosts < 1 || hosts > kMaxHosts) {
    return Fail(Errorf("a lab holds 1 to {} hosts, not {}", kMaxHosts, hosts));
  }
  if (const std::string& why = Unavailable(); !why.empty()) {
    return Fail(Wrap(ErrNetnsUnavailable, why));
  }
  RemoveStale();
  std::unique_ptr<NetnsLab> lab(new NetnsLab(hosts, next_serial++ % 100));
  if (Error err = lab->build()) return Fail(Wrap(err, "make network lab"));
  return lab;
}

namespace {

// Each lab's networks are /24s of 10.0.0.0/8 chosen from the process and the lab, so that labs
// running at the same time use different addresses as well as different namespaces.
std::string Subnet(int first_octet_base, int serial) {
  int index = static_cast<int>((static_cast<long>(getpid()) * 100 + serial) % 16384);
  return fmt::format("10.{}.{}.", first_octet_base + index / 256, index % 256);
}

}  // namespace

NetnsLab::NetnsLab(int hosts, int serial)
    : hosts_(hosts),
      prefix_(fmt::format("ol{}-{}", getpid(), serial)),
      data_net_(Subnet(64, serial)),
      control_net_(Subnet(128, serial)) {}

NetnsLab::~NetnsLab() {
  processes_.clear();  // kills each process group and reaps it
  RemoveNamespaces(namespaces());
}

std::vector<std::string> NetnsLab::namespaces() const {
  std::vector<std::string> names;
  for (int h = 1; h <= hosts_; ++h) names.push_back(HostNamespace(h));
  names.push_back(ControlNamespace());
  names.push_back(BridgeNamespace());
  return names;
}

std::string NetnsLab::HostNamespace(int host) const { return prefix_ + "h" + std::to_string(host); }

std::string NetnsLab::DataAddress(int host) const { return data_net_ + std::to_string(host); }

std::string NetnsLab::ControlAddress(int host) const { return control_net_ + std::to_string(host); }

// Interface names: role d is a host's end of its data link and p the bridge's end, c a host's
// end of its control link and k the control namespace's end, r0 and r1 the two bridges.
std::string NetnsLab::iface(char role, int index) const {
  return prefix_ + role + std::to_string(index);
}

Error NetnsLab::build() {
  std::vector<std::string> add;
  for (const std::string& ns : namespaces()) add.push_back("netns add " + ns);
  if (Error err = ipBatch("", add)) return err;

  // The data network: every host's link on bridge r0; r1 takes one side of a split.
  std::vector<std::string> bridges = {"link set lo up"};
  for (int b = 0; b < 2; ++b) {
    bridges.push_back("link add " + iface('r', b) + " type bridge");
    bridges.push_back("link set " + iface('r', b) + " up");
  }
  for (int h = 1; h <= hosts_; ++h) {
    bridges.push_back(fmt::format("link add {} type veth peer name {} netns {}", iface('p', h),
                                  iface('d', h), HostNamespace(h)));
    bridges.push_back(fmt::format("link set {} master {} up", iface('p', h), iface('r', 0)));
  }
  if (Error err = ipBatch(BridgeNamespace(), bridges)) return err;

  // The control network: a point-to-point link to each host, and no forwarding between them,
  // so that hosts never reach each other this way.
  const std::string self = control_net_ + "254";
  std::vector<std::string> control = {"link set lo up"};
  for (int h = 1; h <= hosts_; ++h) {
    const std::string k = iface('k', h);
    control.push_back(fmt::format("link add {} type veth peer name {} netns {}", k, iface('c', h),
                                  HostNamespace(h)));
    control.push_back("link set " + k + " up");
    control.push_back(fmt::format("address add {}/32 dev {}", self, k));
    control.push_back(fmt::format("route add {}/32 dev {} src {}", ControlAddress(h), k, self));
  }
  if (Error err = ipBatch(ControlNamespace(), control)) return err;

  for (int h = 1; h <= hosts_; ++h) {
    std::vector<std::string> host = {
        "link set lo up",
        "link set " + iface('d', h) + " up",
        fmt::format("address add {}/24 dev {}", DataAddress(h), iface('d', h)),
        "link set " + iface('c', h) + " up",
        fmt::format("address add {}/24 dev {}", ControlAddress(h), iface('c', h)),
    };
    if (Error err = ipBatch(HostNamespace(h), host)) return err;
  }
  return {};
}

Error NetnsLab::checkHost(int host) const {
  if (host < 1 || host > hosts_) return Errorf("no host {} in a lab of {}", host, hosts_);
  return {};
}

Error NetnsLab::moveToBridge(const std::vector<int>& hosts, int bridge) {
  std::vector<std::string> lines;
  for (int h : hosts) {
    if (Error err = checkHost(h)) return err;
    lines.push_back(fmt::format("link set {} master {}", iface('p', h), iface('r', bridge)));
  }
  return ipBatch(BridgeNamespace(), lines);
}

Error NetnsLab::Split(const std::vector<int>& side) {
  std::vector<int> rest;
  for (int h = 1; h <= hosts_; ++h) {
    if (std::find(side.begin(), side.end(), h) == side.end()) rest.push_back(h);
  }
  if (Error err = moveToBridge(rest, 0)) return Wrap(err, "split");
  if (Error err = moveToBridge(side, 1)) return Wrap(err, "split");
  return {};
}

Error NetnsLab::Heal() {
  std::vector<int> all;
  for (int h = 1; h <= hosts_; ++h) all.push_back(h);
  return Wrap(moveToBridge(all, 0), "heal");
}

Error NetnsLab::SetDataLink(int host, bool up) {
  if (Error err = checkHost(host)) return err;
  // The bridge's end goes down, so the host keeps its address and routes and its packets are
  // lost, as when a cable is pulled.
  return ip(BridgeNamespace(), {"link", "set", iface('p', host), up ? "up" : "down"});
}

Result<Process*> NetnsLab::Start(int host, const std::string& program,
                                 const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
  if (Error err = checkHost(host)) return Fail(err);
  std::vector<std::string> wrapped = {
      "netns", "exec", HostNamespace(host), SetprivProgram(), "--pdeathsig", "KILL", "--", program};
  wrapped.insert(wrapped.end(), args.begin(), args.end());
  auto p = Process::Start(IpProgram(), wrapped, env);
  if (!p) return Fail(Wrapf(p.error(), "start {} in host {}", program, host));
  processes_.push_back(std::move(*p));
  return processes_.back().get();
}

Result<std::string> NetnsLab::HttpPost(int host, uint16_t port, const std::string& body) const {
  if (Error err = checkHost(host)) return Fail(err);
  const std::string addr = ControlAddress(host);
  return InControl([&] { return testutil::HttpPost(addr, port, body); });
}

Error NetnsLab::ip(const std::string& ns, const std::vector<std::string>& args) const {
  std::vector<std::string> full;
  if (!ns.empty()) full = {"-n", ns};
  full.insert(full.end(), args.begin(), args.end());
  return RunIp(full);
}

Error NetnsLab::ipBatch(const std::string& ns, const std::vector<std::string>& lines) const {
  if (lines.empty()) return {};
  const fs::path file = dir_.path() / "batch";
  {
    std::ofstream out(file, std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
    if (!out.flush()) return Errorf("write {}", file.string());
  }
  return ip(ns, {"-batch", file.string()});
}

}  // namespace orvane::testutil
