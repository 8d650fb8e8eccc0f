// Freshness: the one rule by which every cache of results derived from the
// store knows whether it is still current.
//
// A result is current while nothing changed since the stamp it was computed
// under. Two things change what the store holds: a commit by another
// connection to the file (another process, another store on the same file),
// which moves the store's file-change stamp; and a write this process makes
// through its own engine, which moves the local write epoch kept here. A
// stamp is the pair; a cache keeps the stamp it computed under and serves
// the result only while the stamp taken now is equal.
//
// Thread-safe: the epoch is atomic, and the store's stamp is safe to ask
// from several threads.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/storage/transactions.h"
#include "core/util/error.h"
#include "core/util/try.h"

namespace nerivo {

struct ChangeStamp {
  uint64_t local = 0;  // the local write epoch
  uint64_t file = 0;   // the store's file-change stamp
  bool operator==(const ChangeStamp&) const = default;
};

class Freshness {
 public:
  explicit Freshness(Transactions& store) : store_(store) {}
  Freshness(const Freshness&) = delete;
  Freshness& operator=(const Freshness&) = delete;

  // The stamp to compute a result under. Take it before reading what the
  // result derives from: a change that lands during the work then leaves the
  // result stamped old, never current. The local epoch is read first, so a
  // local write that completes between the two reads is seen as a change.
  // Asking the store also makes it drop what it caches of rows another
  // connection changed. Fails as file_change_stamp does.
  Result<ChangeStamp> stamp() {
    const uint64_t local = local_epoch();
    NERIVO_ASSIGN_OR_RETURN(auto file, store_.file_change_stamp());
    return ChangeStamp{local, file};
  }
  // Whether nothing changed since `then`.
  Result<bool> unchanged_since(const ChangeStamp& then) {
    NERIVO_ASSIGN_OR_RETURN(auto now, stamp());
    return now == then;
  }

  // Marks a local write: every stamp taken before it is stale from now on.
  // Call once the write is visible to readers (after its commit).
  void note_write() { local_.fetch_add(1, std::memory_order_release); }
  uint64_t local_epoch() const { return local_.load(std::memory_order_acquire); }

 private:
  Transactions& store_;
  std::atomic<uint64_t> local_{0};
};

}  // namespace nerivo
