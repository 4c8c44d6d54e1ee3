/*
 * Computes a trie root by recursion over a sorted array, without building a tree in memory.
 * TrieRoot splits the keys into nibbles and sorts them, so that keys with a common prefix form one
 * contiguous range. Node encodes such a range as a leaf, extension or branch and calls Ref for its
 * children, which calls Node again one or more nibbles deeper. The top node is hashed whatever its
 * length.
 */
#include "statetest/trie.hpp"

#include <algorithm>

#include "core/crypto/digest.hpp"

namespace orvane::statetest {

namespace {

using rlp::Bytes;

struct Entry {
  std::vector<uint8_t> nibbles;
  // Points into the pairs that TrieRoot owns, so an Entry must not outlive that call.
  const Bytes* value;
};

// Hex-prefix encoding of a nibble path with the leaf flag.
Bytes HexPrefix(const std::vector<uint8_t>& nibbles, size_t from, size_t to, bool leaf) {
  // The high nibble of the first byte holds the flag: 2 for a leaf, plus 1 for an odd length, in
  // which case the first path nibble fills the low half. A leaf path 5, 6, 7 becomes 0x35 0x67, an
  // extension path 1, 2 becomes 0x00 0x12, and an empty leaf path is 0x20.
  const size_t len = to - from;
  const uint8_t flag = static_cast<uint8_t>((leaf ? 2 : 0) + (len % 2));
  Bytes out;
  size_t i = from;
  if (len % 2 == 1) {
    out.push_back(static_cast<uint8_t>((flag << 4) | nibbles[i++]));
  } else {
    out.push_back(static_cast<uint8_t>(flag << 4));
  }
  for (; i < to; i += 2) out.push_back(static_cast<uint8_t>((nibbles[i] << 4) | nibbles[i + 1]));
  return out;
}

Bytes Node(const std::vector<Entry>& entries, size_t begin, size_t end, size_t depth);

// How a parent refers to a child: short nodes inline, others by hash.
Bytes Ref(const std::vector<Entry>& entries, size_t begin, size_t end, size_t depth) {
  Bytes node = Node(entries, begin, end, depth);
  // The short node is returned as it is, being RLP already; encoding it again would wrap it as a
  // byte string and change the root.
  if (node.size() < 32) return node;
  return rlp::EncodeBytes(crypto::Keccak256Digest(node));
}

// Expects a non-empty sorted range whose keys agree on all nibbles before depth. A single entry
// ends in a leaf that holds the rest of its path.
Bytes Node(const std::vector<Entry>& entries, size_t begin, size_t end, size_t depth) {
  if (end - begin == 1) {
    const Entry& e = entries[begin];
    return rlp::EncodeList({rlp::EncodeBytes(HexPrefix(e.nibbles, depth, e.nibbles.size(), true)),
                            rlp::EncodeBytes(*e.value)});
  }
  // The longest path all keys share from depth on (entries are sorted: compare the ends).
  const std::vector<uint8_t>& first = entries[begin].nibbles;
  const std::vector<uint8_t>& last = entries[end - 1].nibbles;
  size_t common = depth;
  while (common < first.size() && common < last.size() && first[common] == last[common]) {
    ++common;
  }
  // The child covers the same entries from `common` on, where they no longer share a nibble, so it
  // is a branch.
  if (common > depth) {
    return rlp::EncodeList({rlp::EncodeBytes(HexPrefix(first, depth, common, false)),
                            Ref(entries, begin, end, common)});
  }
  std::vector<Bytes> items;
  items.reserve(17);
  size_t i = begin;
  Bytes value = rlp::EncodeBytes({});
  // A key that ends here sorts before all longer ones, so only the first entry can be it. Taking
  // it out now also means that nibbles[depth] exists for every entry the loop reads.
  if (entries[i].nibbles.size() == depth) value = rlp::EncodeBytes(*entries[i++].value);
  for (uint8_t nibble = 0; nibble < 16; ++nibble) {
    size_t j = i;
    while (j < end && entries[j].nibbles[depth] == nibble) ++j;
    items.push_back(j > i ? Ref(entries, i, j, depth + 1) : rlp::EncodeBytes({}));
    i = j;
  }
  items.push_back(std::move(value));
  return rlp::EncodeList(items);
}

// Lexicographic order, written out: g++ 12 misjudges the bounds of the memcmp the standard
// comparison uses.
bool Less(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i];
  }
  // A prefix sorts before its extensions, which Node relies on to find a branch's own value first.
  return a.size() < b.size();
}

types::Hash ToHash(const crypto::Digest& d) {
  types::Hash h;
  h.bytes = d;
  return h;
}

}  // namespace

types::Hash EmptyTrieRoot() { return ToHash(crypto::Keccak256Digest(rlp::EncodeBytes({}))); }

types::Hash TrieRoot(std::vector<std::pair<Bytes, Bytes>> pairs) {
  if (pairs.empty()) return EmptyTrieRoot();
  std::vector<Entry> entries;
  entries.reserve(pairs.size());
  for (const auto& [key, value] : pairs) {
    Entry e{{}, &value};
    e.nibbles.reserve(key.size() * 2);
    for (uint8_t b : key) {
      e.nibbles.push_back(b >> 4);
      e.nibbles.push_back(b & 0x0f);
    }
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return Less(a.nibbles, b.nibbles); });
  return ToHash(crypto::Keccak256Digest(Node(entries, 0, entries.size(), 0)));
}

}  // namespace orvane::statetest
