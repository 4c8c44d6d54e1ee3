#include "core/blockchain/chain.hpp"

#include <mutex>
#include <utility>

#include "core/state/state_db.hpp"

namespace orvane::blockchain {

Result<std::unique_ptr<Blockchain>> NewBlockchain(storage::ChainDB& chainDB, state::StateDB& sdb,
                                                  const Genesis& genesis) {
  auto block = ApplyGenesis(genesis, sdb);
  if (!block) return Fail(Wrap(block.error(), "apply genesis"));
  if (auto err = chainDB.PutBlock(*block)) return Fail(Wrap(err, "store genesis"));
  types::Hash hash = types::HeaderHash(*block->Header);
  return std::unique_ptr<Blockchain>(new Blockchain(chainDB, sdb, std::move(*block), hash));
}

Blockchain::Blockchain(storage::ChainDB& chainDB, state::StateDB& sdb, types::Block genesis,
                       const types::Hash& genesisHash)
    : chainDB_(chainDB),
      stateDB_(sdb),
      currentBlock_(std::move(genesis)),
      height_(currentBlock_.Header->Height),
      currentHash_(genesisHash) {}

uint64_t Blockchain::Height() const {
  std::shared_lock lock(mu_);
  return height_;
}

types::Block Blockchain::CurrentBlock() const {
  std::shared_lock lock(mu_);
  return currentBlock_;
}

types::Hash Blockchain::CurrentHash() const {
  std::shared_lock lock(mu_);
  return currentHash_;
}

// The state guards itself; reading its root needs nothing of the chain's lock.
types::Hash Blockchain::StateRoot() const { return stateDB_.StateRoot(); }

Error Blockchain::AddBlock(const types::Block& block) {
  if (!block.Header) return Wrap(storage::ErrMissingHeader, "invalid block");

  // Serialize and hash before locking: both depend on the block alone. The chain keeps a
  // private copy of the header, which is what it hashes and stores.
  auto header = std::make_shared<types::BlockHeader>(*block.Header);
  types::Block own = block;
  own.Header = header;
  auto encoded = types::Encode(own);
  types::Hash hash = types::HeaderHash(*header);

  std::unique_lock lock(mu_);
  if (auto err = validateBlock(own)) return err;
  if (!encoded) return Wrap(encoded.error(), "store block");
  if (auto err = chainDB_.PutEncodedBlock(header->Height, hash, *encoded)) {
    return Wrap(err, "store block");
  }
  currentBlock_ = std::move(own);
  height_ = header->Height;
  currentHash_ = hash;
  return Error();
}

Error Blockchain::validateBlock(const types::Block& block) const {
  const types::BlockHeader& h = *block.Header;
  if (h.Height != height_ + 1) {
    return Errorf("invalid height: got {}, want {}", h.Height, height_ + 1);
  }
  if (h.PrevBlockHash != currentHash_) {
    return Errorf("invalid prev hash: got {}, want {}", h.PrevBlockHash.Hex(), currentHash_.Hex());
  }
  return Error();
}

Result<types::Block> Blockchain::GetBlockByHeight(uint64_t height) const {
  return chainDB_.GetBlockByHeight(height);
}

Result<types::Block> Blockchain::GetBlockByHash(const types::Hash& hash) const {
  return chainDB_.GetBlockByHash(hash);
}

}  // namespace orvane::blockchain
