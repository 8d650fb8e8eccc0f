/*
 * Turns a retrieval request into a 64-bit key and keeps results under it in an LRU cache guarded
 * by one mutex. A lookup is served only when the entry's change stamp equals the caller's. A store
 * replaces whatever sits under the key.
 */
#include "core/retrieval/retrieval_cache.h"

#include <xxhash.h>

#include <cstring>
#include <string>

namespace nerivo {
namespace {

// Copies the integer's bytes in host order, so the same request gives the same key only on
// machines of one byte order.
void append_u64(std::string& out, uint64_t v) {
  char bytes[8];
  std::memcpy(bytes, &v, sizeof bytes);
  out.append(bytes, sizeof bytes);
}

}  // namespace

uint64_t retrieval_request_key(std::string_view text, uint64_t limit,
                               std::optional<std::string_view> channel,
                               const std::optional<Uuid>& person_id) {
  // Length prefixes and presence bytes keep different requests from
  // encoding to the same bytes (text "a" + channel "b" vs text "ab").
  std::string buf;
  buf.reserve(text.size() + (channel ? channel->size() : 0) + 48);
  append_u64(buf, text.size());
  buf.append(text);
  append_u64(buf, limit);
  buf.push_back(channel ? '\1' : '\0');
  if (channel) {
    append_u64(buf, channel->size());
    buf.append(*channel);
  }
  buf.push_back(person_id ? '\1' : '\0');
  if (person_id)
    buf.append(reinterpret_cast<const char*>(person_id->bytes.data()), person_id->bytes.size());
  return XXH3_64bits(buf.data(), buf.size());
}

std::optional<std::vector<ScoredMemory>> RetrievalCache::lookup(uint64_t key,
                                                                 ChangeStamp stamp) {
  std::lock_guard lock(mu_);
  Entry* entry = entries_.get(key);
  // A stale entry is not removed here; the next store under this key replaces it.
  if (entry == nullptr || entry->stamp != stamp) return std::nullopt;
  return entry->list;
}

void RetrievalCache::store(uint64_t key, ChangeStamp stamp, std::vector<ScoredMemory> list) {
  std::lock_guard lock(mu_);
  entries_.put(key, Entry{stamp, std::move(list)});
}

}  // namespace nerivo
