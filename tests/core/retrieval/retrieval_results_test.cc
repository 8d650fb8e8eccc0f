// Retrieval results over a fixed corpus and a fixed list of queries, compared
// with results recorded once (retrieval_results_expected.inc). Work that only
// makes retrieval faster must leave every score, order and summary as it was;
// this is what catches a change that does not.
//
// Everything ranking reads is fixed: ids, texts, embeddings, ingestion and
// access times, the creation times that order the store's listings, the
// query's `now`, and a time budget no stage can run out of.
//
// To record anew after an intended change of results, run the test with
// NERIVO_RECORD_RETRIEVAL_RESULTS=<path of retrieval_results_expected.inc>.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/index/memory_index.h"
#include "core/retrieval/retrieval.h"
#include "core/retrieval/summary.h"
#include "core/storage/sqlite_store.h"
#include "core/storage/sqlite_store_impl.h"
#include "core/util/text.h"
#include "tests/core/test_support/raw_db.h"
#include "tests/core/test_support/temp_dir.h"
#include "tests/core/test_support/unwrap.h"

namespace nerivo {
namespace {

constexpr std::string_view kExpected =
#include "tests/core/retrieval/retrieval_results_expected.inc"
    ;

using std::chrono::hours;
using std::chrono::seconds;

constexpr size_t kDim = 16;
constexpr size_t kClusters = 6;

// splitmix64: the same stream on every platform, unlike the standard
// distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // In [0, 1), exactly representable.
  float unit() { return static_cast<float>(next() >> 40) / static_cast<float>(1u << 24); }
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t state_;
};

Uuid numbered_id(uint64_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012" PRIx64, n);
  return *Uuid::parse(text);
}

Timestamp fixed_now() { return *parse_rfc3339("2024-06-01T12:00:00Z"); }

const char* const kNames[] = {"Alice", "Bob", "Carol", "Dave", "Emma", "Frank"};
const char* const kPlaces[] = {"Paris", "Berlin", "Tokyo", "Lisbon", "Oslo", "Austin"};
const char* const kThings[] = {"coffee", "guitar", "hiking", "python", "chess", "sushi",
                               "jazz",   "tennis", "dog",    "garden", "pizza", "novels"};
const char* const kChannels[] = {"telegram", "discord", "slack", "email"};
const char* const kVerbs[] = {"talked about", "asked about", "planned", "complained about",
                              "laughed about", "remembered"};
const char* const kTails[] = {"yesterday", "this week", "at the meeting", "after lunch",
                              "before the deadline", "on the weekend"};

// Builds the corpus through the store, then pins the creation times the
// store's listings sort by.
class RetrievalResultsTest : public ::testing::Test {
 protected:
  struct Seeded {
    Uuid id;
    std::optional<Embedding> embedding;
  };

  void SetUp() override {
    Rng rng(14);
    for (size_t c = 0; c < kClusters; ++c) {
      Embedding centre(kDim);
      for (float& x : centre) x = rng.unit() * 2 - 1;
      centres_.push_back(std::move(centre));
    }
    for (size_t p = 0; p < std::size(kNames); ++p) {
      people_.push_back(numbered_id(900000 + p));
      names_.push_back(PersonName{people_.back(), to_lower(kNames[p])});
    }

    auto store = test::value_or_fail(open_sqlite_store(path()));
    ASSERT_TRUE(store);
    std::vector<MemoryRecord> records = corpus(rng);
    for (const MemoryRecord& r : records) ASSERT_TRUE(store->insert_memory(r));
    store.reset();

    // Creation times older for records placed earlier, three records to a
    // time: a batch insert gives all its rows one time, so listings meet
    // ties, and a faster read must break them as the current one does.
    test::RawDb raw(path());
    std::string sql = "BEGIN;";
    for (size_t i = 0; i < records.size(); ++i) {
      Timestamp created = fixed_now() - hours(3000) + seconds(60 * static_cast<int64_t>(i / 3));
      sql += "UPDATE memories SET created_at = '" + format_rfc3339(created, UtcSuffix::Numeric) +
             "' WHERE id = '" + records[i].id.to_string() + "';";
    }
    sql += "COMMIT;";
    raw.exec(sql);

    store_ = test::value_or_fail(open_sqlite_store(path()));
    ASSERT_TRUE(store_);
    for (const MemoryRecord& r : records)
      if (r.embedding) index_.add(r.id, *r.embedding);
  }

  std::string path() const { return dir_.file("db.sqlite"); }

  Embedding near(Rng& rng, size_t cluster) const {
    Embedding v = centres_[cluster];
    for (float& x : v) x += (rng.unit() - 0.5f) * 0.4f;
    return v;
  }

  MemoryRecord base(Rng& rng, MemoryTier tier, MemContent content) {
    MemoryRecord r;
    r.id = numbered_id(++next_id_);
    r.tier = tier;
    r.content = std::move(content);
    const Timestamp now = fixed_now();
    r.temporal.ingestion_time = now - hours(rng.below(2400)) - seconds(rng.below(3600));
    r.temporal.last_accessed = now - hours(rng.below(600));
    r.temporal.access_count = static_cast<uint32_t>(rng.below(12));
    if (rng.below(5) == 0) r.temporal.event_time = now - hours(rng.below(5000));
    r.source.channel = rng.pick(kChannels);
    if (rng.below(3) != 0) r.source.identity_id = people_[rng.below(people_.size())];
    r.salience.base_score = rng.unit();
    r.salience.effective_score = rng.unit();
    r.privacy.kind = rng.below(10) == 0 ? PrivacyLevel::Kind::Private : PrivacyLevel::Kind::Public;
    if (rng.below(3) != 0) r.embedding = std::make_shared<const Embedding>(near(rng, rng.below(kClusters)));
    return r;
  }

  std::vector<MemoryRecord> corpus(Rng& rng) {
    std::vector<MemoryRecord> out;
    for (int i = 0; i < 320; ++i) {
      std::string text = std::string(rng.pick(kNames)) + " " + rng.pick(kVerbs) + " " +
                         rng.pick(kThings) + " in " + rng.pick(kPlaces) + " " + rng.pick(kTails);
      if (rng.below(4) == 0) text += ", I love " + std::string(rng.pick(kThings));
      MemoryTier tier = rng.below(25) == 0 ? MemoryTier::Archived : MemoryTier::Episodic;
      out.push_back(base(rng, tier, content::Text{std::move(text)}));
    }
    const char* const predicates[] = {"lives_in", "likes", "works_at", "knows", "owns", "visited"};
    for (int i = 0; i < 90; ++i) {
      std::string subject = rng.below(3) == 0 ? "User" : rng.pick(kNames);
      std::string predicate = rng.pick(predicates);
      std::string object = predicate == "knows"                            ? rng.pick(kNames)
                           : predicate == "lives_in" || predicate == "visited" ? rng.pick(kPlaces)
                                                                             : rng.pick(kThings);
      out.push_back(base(rng, MemoryTier::Semantic,
                         content::Fact{std::move(subject), std::move(predicate), std::move(object)}));
    }
    const char* const keys[] = {"coffee", "music", "food", "editor", "sport", "coffee order"};
    for (int i = 0; i < 24; ++i)
      out.push_back(base(rng, MemoryTier::Semantic,
                         content::Preference{rng.pick(keys), rng.pick(kThings), rng.unit()}));
    for (int i = 0; i < 10; ++i)
      out.push_back(base(rng, MemoryTier::Semantic,
                         content::Relationship{people_[rng.below(people_.size())],
                                               people_[rng.below(people_.size())], "friend"}));
    out.push_back(base(rng, MemoryTier::Episodic,
                       content::Event{"Trip to Lisbon", fixed_now() - hours(400), std::nullopt}));
    out.push_back(base(rng, MemoryTier::Semantic,
                       content::Pattern{"monday", {"standup", "coffee"}, 7}));
    return out;
  }

  struct Query {
    std::string text;
    uint64_t limit;
    std::optional<size_t> cluster;  // embedding near this cluster's centre
    std::optional<std::string> channel;
    std::optional<size_t> person;
  };

  static std::vector<Query> queries() {
    return {
        {"coffee", 5, {}, {}, {}},
        {"what do i like", 8, {}, {}, {}},
        {"What does Alice like?", 10, {}, {}, {}},
        {"who is Bob", 6, {}, {}, 1},
        {"Tell me about Carol and Paris", 10, {}, "slack", {}},
        {"where does Dave live", 5, 2, {}, {}},
        {"what happened recently in Berlin", 10, {}, "telegram", {}},
        {"when did we first talk about chess", 7, {}, {}, {}},
        {"what happened after the meeting", 12, 4, {}, 3},
        {"Emma Frank Tokyo hiking", 10, 0, "discord", 4},
        {"my favorite music", 5, {}, {}, {}},
        {"coffee order", 4, 1, "email", {}},
        {"sushi in Oslo", 20, 5, {}, 0},
        {"Lisbon trip", 3, 3, "slack", 2},
        {"standup monday", 5, {}, {}, {}},
        {"I love jazz", 15, 1, "telegram", 5},
        {"nothing matches zzqx", 6, {}, {}, {}},
        {"nothing matches zzqx", 6, 2, {}, {}},
        {"Alice", 0, 0, {}, {}},
        {"\"quoted\" AND * OR NOT(", 5, {}, {}, {}},
        {"Paris", 40, {}, {}, {}},
        {"garden python tennis novels pizza", 10, 3, "discord", 1},
        // Deep enough that candidates of every source show in the list.
        {"Alice knows Bob in Berlin", 200, 2, {}, {}},
        {"Dave owns a dog", 120, {}, "email", 3},
    };
  }

  std::vector<ScoredMemory> run(const Query& q, uint64_t& candidates) {
    RetrievalQuery request;
    request.text = q.text;
    request.limit = q.limit;
    request.now = fixed_now();
    request.time_budget = hours(1);
    if (q.cluster) request.embedding = centres_[*q.cluster];
    request.channel = q.channel;
    if (q.person) request.person_id = people_[*q.person];
    request.known_names = names_;
    VectorSearch search = [this](std::span<const float> vector, uint64_t k) {
      std::vector<std::pair<Uuid, float>> hits;
      for (const MemoryIndex::Hit& hit : index_.search(vector, static_cast<size_t>(k)))
        hits.emplace_back(hit.id, hit.similarity);
      return hits;
    };
    RetrievalTimings timings;
    auto result = run_retrieval(*store_, search, request, RetrievalWeights{}, &timings);
    EXPECT_TRUE(result) << q.text << ": " << result.error().message();
    candidates = timings.candidates;
    return result ? std::move(*result) : std::vector<ScoredMemory>{};
  }

  // A line per query with its number of candidates, then one per result:
  // rank, id, score, the signals (each float printed so that it reads back
  // exactly), an "S" when superseded, summary.
  std::string render_all(std::string_view phase) {
    std::ostringstream out;
    const auto list = queries();
    for (size_t n = 0; n < list.size(); ++n) {
      uint64_t candidates = 0;
      const auto results = run(list[n], candidates);
      out << phase << " query " << n << ": " << list[n].text << " (" << candidates
          << " candidates)\n";
      for (size_t rank = 0; rank < results.size(); ++rank) {
        const ScoredMemory& s = results[rank];
        char floats[240];
        std::snprintf(floats, sizeof floats, "%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g%s",
                      s.score, s.relevance, s.cosine, s.fts, s.recency, s.salience, s.person,
                      s.channel, s.access, s.superseded ? " S" : "");
        out << "  " << rank << " " << s.record->id.to_string() << " " << floats << " | "
            << content_summary(s.record->content) << "\n";
      }
    }
    return out.str();
  }

  // Writes between two passes: a new fact that the entity terms find, a
  // changed salience, an archived, a superseded and a deleted memory.
  void write_between_passes() {
    MemoryRecord fact;
    fact.id = numbered_id(800001);
    fact.tier = MemoryTier::Semantic;
    fact.content = content::Fact{"Alice", "likes", "opera"};
    fact.temporal.ingestion_time = fact.temporal.last_accessed = fixed_now() - hours(2);
    fact.source.channel = "slack";
    fact.salience.base_score = fact.salience.effective_score = 0.9f;
    fact.privacy.kind = PrivacyLevel::Kind::Public;
    fact.embedding = std::make_shared<const Embedding>(centres_[0]);
    ASSERT_TRUE(store_->insert_memory(fact));
    index_.add(fact.id, *fact.embedding);

    SalienceUpdate update{numbered_id(330), R"({"base_score":1,"emotional_weight":0,"access_boost":0,"decay_factor":0,"effective_score":1})", 1.0f};
    ASSERT_TRUE(store_->update_salience_batch(std::span(&update, 1)));
    ASSERT_TRUE(test_only(*store_).archive_memory(numbered_id(340)));
    ASSERT_TRUE(store_->insert_link(numbered_id(341), MemLink{numbered_id(13), LinkRelation::Supersedes, 1.0f}));
    ASSERT_TRUE(test_only(*store_).archive_memory(numbered_id(12)));
    const Uuid gone = numbered_id(350);
    ASSERT_TRUE(test_only(*store_).delete_memory(gone));
    index_.remove(gone);
  }

  test::TempDir dir_;
  std::vector<Embedding> centres_;
  std::vector<Uuid> people_;
  std::vector<PersonName> names_;
  uint64_t next_id_ = 0;
  MemoryIndex index_;
  std::unique_ptr<Storage> store_;
};

TEST_F(RetrievalResultsTest, ScoresOrderAndSummariesStayAsRecorded) {
  const std::string cold = render_all("cold");
  // The same queries again, now answered partly from the store's caches.
  EXPECT_EQ(render_all("cold"), cold);
  write_between_passes();
  const std::string written = render_all("after writes");
  // And once more with those caches warm after the writes.
  EXPECT_EQ(render_all("after writes"), written);
  const std::string actual = cold + written;

  if (const char* record = std::getenv("NERIVO_RECORD_RETRIEVAL_RESULTS")) {
    std::ofstream file(record, std::ios::binary | std::ios::trunc);
    file << "// Recorded by retrieval_results_test.cc; see there how to record anew.\n"
         << "R\"expected(" << actual << ")expected\"\n";
    ASSERT_TRUE(file.good()) << "cannot write " << record;
  }
  EXPECT_EQ(actual, kExpected);
}

}  // namespace
}  // namespace nerivo
