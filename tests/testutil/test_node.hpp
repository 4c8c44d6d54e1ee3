// A node core (store, chain with a fresh genesis, state, pool, validator set, engine) in a
// temporary folder, with fresh validator and faucet keys, for tests that need the real
// objects without the network services. Header-only: link orvane_node to use it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "cmd/orvane-node/node.hpp"
#include "testutil/testutil.hpp"

namespace orvane::testutil {

// A node on dir; null (with a test failure recorded) when it cannot be built.
inline std::unique_ptr<node::Node> NewTestNode(const TempDir& dir) {
  config::Config cfg = config::DefaultConfig();
  cfg.DataDir = dir.str();
  auto store = storage::NewKVStore(dir.str() + "/chaindb");
  auto v = crypto::GenerateKeyPair();
  auto f = crypto::GenerateKeyPair();
  if (!store || !v || !f) {
    ADD_FAILURE() << "cannot open the store or make keys";
    return nullptr;
  }
  auto n = node::Node::New(cfg, std::move(*store), node::NodeKeys{*v, *f});
  if (!n) {
    ADD_FAILURE() << n.error().message();
    return nullptr;
  }
  return std::move(*n);
}

}  // namespace orvane::testutil
