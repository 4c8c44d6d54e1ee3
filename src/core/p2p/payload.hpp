// The payloads of the peer protocol: the JSON ones (handshake, block range request, block
// list, peer list), the standard base64 form used inside the block list, and the binary
// transaction batch (see EncodeTxBatch). Pure functions; safe anywhere.
// Reading matches keys exactly or, failing that, without regard to letter case, ignores
// unknown keys, leaves missing ones zero and refuses values of the wrong kind, and text nested
// deeper than kMaxJsonDepth ("JSON nested deeper than 1000 levels").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.hpp"
#include "core/p2p/message.hpp"

namespace orvane::p2p {

// The protocol version this node announces; a peer's version is only logged.
inline constexpr std::string_view kProtocolVersion = "0.1.0";

struct HandshakeData {
  HandshakeData() = default;
  HandshakeData(uint64_t chainID, std::string version, uint64_t height, std::string genesis = {},
                uint64_t listenPort = 0)
      : ChainID(chainID),
        Version(std::move(version)),
        Height(height),
        Genesis(std::move(genesis)),
        ListenPort(listenPort) {}

  uint64_t ChainID = 0;  // "chainId"
  std::string Version;   // "version"
  uint64_t Height = 0;   // "height"
  // "genesis": the hash of the sender's genesis block in hex, sent by nodes of a network so
  // that nodes of other chains part at once; left out when empty, and ignored by older peers.
  std::string Genesis;
  // "listenPort": the port the sender listens on, sent with the genesis; 0 when not sent.
  uint64_t ListenPort = 0;
  friend bool operator==(const HandshakeData&, const HandshakeData&) = default;
};

// A GetBlocks request: heights From to To, both inclusive.
struct BlockRange {
  uint64_t From = 0;  // "from"
  uint64_t To = 0;    // "to"
  friend bool operator==(const BlockRange&, const BlockRange&) = default;
};

// Compact JSON, keys in declaration order: {"chainId":1,"version":"0.1.0","height":0}, with
// ,"genesis":"0x…" before the brace when Genesis is set, and then ,"listenPort":30303 when
// ListenPort is set too.
Bytes EncodeHandshake(const HandshakeData& data);
Result<HandshakeData> DecodeHandshake(std::span<const uint8_t> payload);

// {"from":1,"to":5}
Bytes EncodeBlockRange(const BlockRange& range);
Result<BlockRange> DecodeBlockRange(std::span<const uint8_t> payload);

// A JSON array of base64 strings, one per serialized block: ["AQI=",…]; empty gives "[]".
Bytes EncodeBlockList(const std::vector<Bytes>& blocks);
// JSON null reads as an empty list; a null entry reads as empty bytes.
Result<std::vector<Bytes>> DecodeBlockList(std::span<const uint8_t> payload);

// What one serialized block of n bytes adds to an encoded block list, separator included
// (the first entry has no comma, so this over-counts by one at most).
inline constexpr size_t BlockListEntrySize(size_t n) { return (n + 2) / 3 * 4 + 3; }
// The size of an empty block list, "[]".
inline constexpr size_t kEmptyBlockListSize = 2;

// The most addresses one Peers message may carry.
inline constexpr size_t kMaxPeerList = 32;

// A JSON array of "host:port" texts: ["127.0.0.1:30301","[::1]:30302"].
Bytes EncodePeerList(const std::vector<std::string>& addrs);
// Errors: the JSON reader's, "cannot read peer list: …" for anything but an array of texts,
// "too many addresses: %d" past kMaxPeerList.
Result<std::vector<std::string>> DecodePeerList(std::span<const uint8_t> payload);

// A TxBatch payload: a four-byte big-endian count of 1 to kMaxBatchTxs, then that many entries,
// each a four-byte big-endian length and that many bytes, one transaction as a NewTx payload
// carries it (types::Encode). The whole payload is at most kMaxBatchBytes, so a batch frame fits
// one read of its receiver (Peer reads 64 KiB at a time); a transaction too large for a batch
// goes as a NewTx.
inline constexpr size_t kMaxBatchTxs = 1024;
inline constexpr size_t kMaxBatchBytes = 64 * 1024 - kHeaderSize;
inline constexpr size_t kBatchCountSize = 4;
// What each transaction adds to a batch beside its own bytes.
inline constexpr size_t kBatchEntryOverhead = 4;

// The payload for txs, in the order given; no bound is applied here.
Bytes EncodeTxBatch(std::span<const std::span<const uint8_t>> txs);
// The transactions' bytes, as views into payload, in order. Errors: "tx batch too large: %d
// bytes", "tx batch too short: %d bytes", "tx batch of %d transactions: want 1 to 1024",
// "tx batch entry %d cut short", "tx batch: %d bytes after the last entry".
Result<std::vector<std::span<const uint8_t>>> DecodeTxBatch(std::span<const uint8_t> payload);

// Standard base64 with "=" padding.
std::string Base64Encode(std::span<const uint8_t> data);
// Strict standard base64 with padding; line breaks are skipped. Error:
// "illegal base64 data at input byte %d".
Result<Bytes> Base64Decode(std::string_view text);

}  // namespace orvane::p2p
