// A node core for the fuzz targets that reach the chain, the pool and the state: made once per
// fuzzing process in a fresh temporary folder, with a few blocks already produced, and kept
// for the life of the process. The folder is removed at exit.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "cmd/orvane-node/node.hpp"
#include "core/crypto/keys.hpp"
#include "core/storage/kv_store.hpp"

namespace orvane::fuzz {

inline node::Node& FuzzNode() {
  static node::Node* const made = [] {
    static std::string dir = "/tmp/orvane-fuzz-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    config::Config cfg = config::DefaultConfig();
    cfg.DataDir = dir;
    auto store = storage::NewKVStore(dir + "/chaindb");
    auto validator = crypto::GenerateKeyPair();
    auto faucet = crypto::GenerateKeyPair();
    if (!store || !validator || !faucet) std::abort();
    auto n = node::Node::New(cfg, std::move(*store), node::NodeKeys{*validator, *faucet});
    if (!n) std::abort();
    for (int i = 0; i < 3; ++i) (*n)->Tick();
    return n->release();
  }();
  return *made;
}

}  // namespace orvane::fuzz
