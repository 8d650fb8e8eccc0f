// ExpansionReads: what retrieval's expansion reads from the semantic tier,
// kept between calls while nothing changes (see core/storage/freshness.h).
//
// One read answers every term's fact look-up and the preference look-up at
// once: for each term, the Fact contents of the memories
// find_facts_by_entities({term}) finds, in the same order; and the (key,
// value) of the Preference contents among the Semantic memories whose
// preference key contains the preference term, newest first.
//
// How it reads, by stamp: a term's fact list, once read, is kept per
// lower-cased term. The first read under a stamp asks the store for the
// matching rows alone (a filtered walk); the second copies the tier's
// look-up columns into memory, and every later read under that stamp is
// answered from the copy with no walk at all. A store whose semantic tier
// changes between most reads so never pays for a copy it cannot reuse.
//
// Thread-safe; the mutex is never held while the store is read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/freshness.h"
#include "core/storage/search_reads.h"
#include "core/util/error.h"
#include "core/util/lru_cache.h"

namespace nerivo {

// A fact as the expansion reads it: its three texts, with the subject and
// the object also lower-cased (the look-up matches on those).
struct FactTexts {
  std::string subject, predicate, object;
  std::string lower_subject, lower_object;
};
using SharedFactTexts = std::shared_ptr<const std::vector<FactTexts>>;

struct ExpansionRead {
  std::vector<SharedFactTexts> facts;  // one list per term, never changed once made
  std::vector<std::pair<std::string, std::string>> preferences;
};

struct SemanticCopy;  // expansion_reads.cc

class ExpansionReads {
 public:
  static constexpr size_t kTermCapacity = 256;
  // A semantic tier larger than this is walked by the store every time
  // rather than copied (~200 bytes a row).
  static constexpr size_t kCopyMaxRows = 200000;

  ExpansionReads();
  ~ExpansionReads();
  ExpansionReads(const ExpansionReads&) = delete;
  ExpansionReads& operator=(const ExpansionReads&) = delete;

  // The read for `terms` and `preference_term` under `stamp` (taken before
  // the call). A content that does not decode, among the rows a look-up
  // finds, fails the read; so does the store.
  Result<ExpansionRead> read(SearchReads& store, const ChangeStamp& stamp,
                             std::span<const std::string> terms, std::string_view preference_term);

 private:
  struct StampedFacts {
    ChangeStamp stamp;
    SharedFactTexts facts;
  };
  // The copy for `stamp`: the kept one, one made now (the second read under
  // this stamp), or null (the first read, or a tier too large to copy).
  Result<std::shared_ptr<const SemanticCopy>> copy_for(SearchReads& store, const ChangeStamp& stamp);

  std::mutex mu_;
  LruCache<std::string, StampedFacts> facts_{kTermCapacity};  // guarded by mu_
  std::shared_ptr<const SemanticCopy> copy_;                   // guarded by mu_
  std::optional<ChangeStamp> last_read_;                       // guarded by mu_
};

}  // namespace nerivo
