// A lab of separate hosts on one machine, for tests of behaviour between nodes. Each host is a
// Linux network namespace with two links: a data link (a veth into a bridge that lives in a
// namespace of its own) and a control link (a veth into the lab's control namespace, from which
// the test reaches every host even while the data network is split). Every name carries the
// lab's prefix and every address is private to the lab's namespaces. Destroying the lab kills
// the programs started in it and removes everything it made; a new lab first removes what a
// crashed earlier run left behind. Not safe for concurrent use, except InHost, InControl and
// HttpPost, which may run beside each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/common/error.hpp"
#include "testutil/process.hpp"
#include "testutil/testutil.hpp"

namespace orvane::testutil {

// Wrapped by NetnsLab::Create's error when this machine cannot make network namespaces (not
// root, no CAP_NET_ADMIN, no `ip`); the message says why, and the test skips with it.
inline const Error ErrNetnsUnavailable = Error::New("network namespaces unavailable");

// Runs fn on a new thread that has joined the network namespace ns (a name under
// /var/run/netns), and waits for it; sockets fn opens live in ns. An exception fn throws is
// thrown again here. An error, without running fn, when ns cannot be joined.
Error RunInNetns(const std::string& ns, const std::function<void()>& fn);

// RunInNetns for a callable returning void, Error or Result<T>: what fn returns, or the error
// of joining ns in the same type.
template <class F>
auto InNetns(const std::string& ns, F&& fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return RunInNetns(ns, fn);
  } else if constexpr (std::is_same_v<R, Error>) {
    Error out;
    if (Error err = RunInNetns(ns, [&] { out = fn(); })) return err;
    return out;
  } else {
    std::optional<R> out;
    if (Error err = RunInNetns(ns, [&] { out.emplace(fn()); })) return R(Fail(err));
    return std::move(*out);
  }
}

class NetnsLab {
 public:
  static constexpr int kMaxHosts = 99;

  // Makes hosts 1..hosts, all on one data network, each reachable from the control namespace.
  // The error wraps ErrNetnsUnavailable when the machine cannot make namespaces.
  static Result<std::unique_ptr<NetnsLab>> Create(int hosts);

  // Why this machine cannot make network namespaces; empty when it can. Checked once.
  static const std::string& Unavailable();

  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab();

  int hosts() const { return hosts_; }

  // Starts every namespace and interface name of this lab ("ol<pid>-<n>"), at most 12
  // characters.
  const std::string& prefix() const { return prefix_; }

  // The namespaces: one per host, the control namespace, and the one holding the bridges.
  std::string HostNamespace(int host) const;
  std::string ControlNamespace() const { return prefix_ + "ctl"; }
  std::string BridgeNamespace() const { return prefix_ + "br"; }

  // The host's address on the data network, where hosts reach each other.
  std::string DataAddress(int host) const;
  // The host's address on the control network, reachable only from the control namespace.
  std::string ControlAddress(int host) const;

  // Splits the data network in two: the hosts in side on one bridge, all others on the other.
  // Packets between the two parts are lost, none refused, as across a real partition.
  Error Split(const std::vector<int>& side);
  // Puts every host back on one data network.
  Error Heal();
  // Sets the host's data link down (as if its cable were pulled: its packets are lost) or up.
  Error SetDataLink(int host, bool up);

  // Starts program inside host, with args and extra env as for Process::Start. The lab owns
  // the process: the pointer stays valid for the lab's life, and destroying the lab kills it.
  // Call from the test's own thread: the program is also killed when the thread that started
  // it ends, so that it never outlives a test process that crashed.
  Result<Process*> Start(int host, const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {});

  // InNetns in a host's namespace, or in the control namespace.
  template <class F>
  auto InHost(int host, F&& fn) const {
    return InNetns(HostNamespace(host), std::forward<F>(fn));
  }
  template <class F>
  auto InControl(F&& fn) const {
    return InNetns(ControlNamespace(), std::forward<F>(fn));
  }

  // HttpPost from the control namespace to the host's control address.
  Result<std::string> HttpPost(int host, uint16_t port, const std::string& body) const;

 private:
  NetnsLab(int hosts, int serial);

  Error build();
  std::string iface(char role, int index) const;
  Error checkHost(int host) const;
  Error moveToBridge(const std::vector<int>& hosts, int bridge);
  // Runs `ip` with args; ns non-empty runs it inside that namespace (`ip -n ns`).
  Error ip(const std::string& ns, const std::vector<std::string>& args) const;
  // Runs lines through one `ip -batch`, inside ns when it is not empty.
  Error ipBatch(const std::string& ns, const std::vector<std::string>& lines) const;
  std::vector<std::string> namespaces() const;

  // Constant after construction.
  const int hosts_;
  const std::string prefix_;
  const std::string data_net_;     // "10.a.b." of the data network's /24
  const std::string control_net_;  // "10.c.d." of the control network's /24
  TempDir dir_;                    // ip batch files

  std::vector<std::unique_ptr<Process>> processes_;
};

}  // namespace orvane::testutil
