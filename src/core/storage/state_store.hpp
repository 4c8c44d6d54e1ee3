// The world state's durable copy in the KVStore, beside the blocks: each account's encoding
// under "a:" + its 20 address bytes, contract code under "c:" + its 32-byte code hash, and
// each spent key image as "k:" + its 32 bytes with an empty value. Written only as part of a
// block's batch, so the state on disk is always that of the head block. Stateless functions;
// the store guards itself.
#pragma once

#include <array>
#include <cstdint>

#include "core/common/error.hpp"
#include "core/state/state_db.hpp"
#include "core/storage/kv_store.hpp"
#include "core/types/address.hpp"

namespace orvane::storage {

std::array<uint8_t, 22> AccountKey(const types::Address& addr);  // "a:" + address
std::array<uint8_t, 34> CodeKey(const types::Hash& codeHash);     // "c:" + code hash
std::array<uint8_t, 34> KeyImageKey(const types::Hash& image);    // "k:" + key image

// Adds the changes to batch: every changed account's new encoding (or its deletion), new
// code and new key images.
void PutStateChanges(Batch& batch, const state::StateChanges& changes);

// Reads the whole state on disk into sdb, which should be empty, as committed state. A key
// of the wrong length is an error ("state key %s: ...").
Error LoadState(const KVStore& store, state::StateDB& sdb);

}  // namespace orvane::storage
