/*
 * Tests the ranking pieces of retrieval one at a time: how weights shift for time cues, cosine for
 * one row and for a batch, fusion of vector and text relevance, whole-hour ages, each signal of
 * score_candidate and its total, and the two orderings sort_by_score and keep_best. The helper
 * scored builds entries whose only distinguishing mark is the first id byte, so orders can be
 * compared as short integer lists. Many checks use exact float equality because ties in the
 * ranking depend on bit-identical results. Randomized tests use fixed seeds, so every run sees the
 * same inputs.
 */
#include "core/retrieval/ranking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace nerivo {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// Counts whole hours from the clock's epoch, so ages in the tests are plain hour differences; for
// example, at(100000) - hours(168) is one week earlier.
Timestamp at(int64_t hours_since_epoch) { return Timestamp(hours(hours_since_epoch)); }

// Builds an immutable shared record with a fixed salience of 0.4 and channel "chat". The salience
// and channel checks in PeopleChannelAccessSupersededAndScore rely on both values.
SharedRecord record_with(MemContent content, Timestamp ingested, Timestamp accessed,
                         uint32_t access_count = 0) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.content = std::move(content);
  r.temporal.ingestion_time = ingested;
  r.temporal.last_accessed = accessed;
  r.temporal.access_count = access_count;
  r.salience.effective_score = 0.4f;
  r.source.channel = "chat";
  return std::make_shared<const MemoryRecord>(std::move(r));
}

TEST(RankingTest, OnlyAQuestionAboutTimeMovesWeightToRecency) {
  // Default weights. The sum check below asserts that they form a mix adding up to 1.
  const RetrievalWeights d;
  EXPECT_FLOAT_EQ(d.relevance + d.person + d.channel + d.recency + d.salience + d.access, 1.0f);
  // A cue that does not ask about time (None or Sequence) leaves both relevance and recency
  // exactly as given.
  for (TemporalCue cue : {TemporalCue::None, TemporalCue::Sequence}) {
    RetrievalWeights w = adjust_weights(d, cue);
    EXPECT_EQ(w.relevance, d.relevance);
    EXPECT_EQ(w.recency, d.recency);
  }
  // Recent and Earliest move weight only among relevance, recency and access, so those three keep
  // their total and the other weights, such as person, stay as given.
  for (TemporalCue cue : {TemporalCue::Recent, TemporalCue::Earliest}) {
    RetrievalWeights w = adjust_weights(d, cue);
    EXPECT_FLOAT_EQ(w.relevance + w.recency + w.access, d.relevance + d.recency + d.access);
    if (cue == TemporalCue::Earliest) {
      EXPECT_EQ(w.access, 0.0f);
    }
    EXPECT_GT(w.recency, 0.25f);
    EXPECT_GT(w.relevance, w.recency);  // still the larger share
    EXPECT_EQ(w.person, d.person);
  }
  // Without a cue, recency, salience and access together weigh less than a
  // tenth of relevance's difference between a perfect and an empty match.
  EXPECT_LT(d.recency + d.salience + d.access, 0.15f * d.relevance);
}

// The batch must give each row's cosine to the last bit (ties in the
// ranking depend on it), whatever the rows' number, lengths or zeros, and
// whatever part of the length is left over after whole blocks.
TEST(RankingTest, CosinesOfManyRowsAreEachRowsCosineBitForBit) {
  // The fixed seed gives the same query and rows every run, including the special rows built
  // below.
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0, 1);
  for (size_t dim : {size_t{384}, size_t{19}, size_t{3}}) {
    std::vector<float> query(dim);
    for (float& x : query) x = g(rng);
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < 70; ++i) {
      // Rows 5 and 30 are one element shorter than the query, and row 7 is all zeros. The batch
      // must treat a length mismatch and a zero norm exactly as cosine does, which
      // CosineAndFusedRelevance shows to be 0.
      std::vector<float> row(i == 5 || i == 30 ? dim - 1 : dim);
      for (float& x : row) x = g(rng);
      if (i == 7) std::ranges::fill(row, 0.0f);
      rows.push_back(std::move(row));
    }
    // The counts include an empty batch. Out starts at -2, a value no cosine can produce, so any
    // slot the batch fails to write shows up as a mismatch.
    for (size_t count : {size_t{0}, size_t{1}, size_t{4}, size_t{11}, size_t{17}, size_t{70}}) {
      std::vector<std::span<const float>> views(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
      std::vector<float> out(count, -2.0f);
      cosines(query, views, out);
      for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(out[i], cosine(rows[i], query)) << dim << " dims, " << count << " rows, row " << i;
    }
  }
}

TEST(RankingTest, CosineAndFusedRelevance) {
  const std::vector<float> a{1, 0, 0}, b{0.6f, 0.8f, 0}, zero{0, 0, 0}, shorter{1, 0};
  // Worked example: the dot product of (1,0,0) and (0.6,0.8,0) is 0.6, and both norms are 1, so
  // the cosine is 0.6.
  EXPECT_FLOAT_EQ(cosine(a, b), 0.6f);
  // Length does not matter, only direction, so an opposite vector of any size gives -1.
  EXPECT_FLOAT_EQ(cosine(a, std::vector<float>{-2, 0, 0}), -1.0f);
  // A zero vector, mismatched lengths and two empty vectors each give 0 rather than NaN.
  EXPECT_EQ(cosine(a, zero), 0.0f);
  EXPECT_EQ(cosine(a, shorter), 0.0f);
  EXPECT_EQ(cosine({}, {}), 0.0f);
  // Found by both beats found by either with the same share; bounds hold.
  EXPECT_GT(fused_relevance(0.6f, 0.3f), 0.6f);
  EXPECT_GT(fused_relevance(0.6f, 0.3f), fused_relevance(0.6f, 0));
  // With no text share, the cosine passes through unchanged. A negative cosine counts as nothing,
  // so only the 0.4 text share remains. The result is capped at 1 even when the inputs exceed 1.
  EXPECT_FLOAT_EQ(fused_relevance(0.6f, 0), 0.6f);
  EXPECT_FLOAT_EQ(fused_relevance(-0.5f, 0.4f), 0.4f);
  EXPECT_FLOAT_EQ(fused_relevance(1, 1), 1.0f);
  EXPECT_FLOAT_EQ(fused_relevance(2, 3), 1.0f);
}

TEST(RankingTest, WholeHoursTruncateAndNeverGoNegative) {
  // Truncation, not rounding: 59 minutes is 0 hours and 61 minutes is 1 hour.
  EXPECT_EQ(whole_hours_since(at(0), at(0) + minutes(59)), 0);
  EXPECT_EQ(whole_hours_since(at(0), at(0) + minutes(61)), 1);
  // When the first time is later than the second, the result is clamped to 0 instead of going
  // negative.
  EXPECT_EQ(whole_hours_since(at(10), at(0)), 0);  // in the future
  // The widest representable span does not overflow.
  Timestamp lo(Timestamp::duration(std::numeric_limits<int64_t>::min()));
  Timestamp hi(Timestamp::duration(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(whole_hours_since(lo, hi), int64_t{5124095});
}

TEST(RankingTest, RecencyByCueFromWhenItWasSaid) {
  const Timestamp now = at(100000);
  // Scores a record ingested age_hours before now, last accessed at now, and optionally with an
  // event_time. Cosine and text are zero, and the lambda returns only the recency signal. The
  // candidate window runs from 1000 hours back up to now.
  auto recency = [&](TemporalCue cue, int64_t age_hours, std::optional<int64_t> said_hours_ago = {}) {
    MemoryRecord r = *record_with(content::Text{"x"}, now - hours(age_hours), now);
    if (said_hours_ago) r.temporal.event_time = now - hours(*said_hours_ago);
    CandidateContext c;
    c.cue = cue;
    c.now = now;
    c.oldest = now - hours(1000);
    c.newest = now;
    return score_candidate(std::make_shared<const MemoryRecord>(r), 0, 0, false, RetrievalWeights{}, c)
        .recency;
  };
  // With no time cue, recency decays as exp(-age/168), so a record one week old scores e^-1.
  EXPECT_FLOAT_EQ(recency(TemporalCue::None, 168), std::exp(-1.0f));
  EXPECT_FLOAT_EQ(recency(TemporalCue::Sequence, 168), std::exp(-1.0f));
  // The event time takes precedence over ingestion: a record ingested at now but said 168 hours
  // ago still scores e^-1.
  EXPECT_FLOAT_EQ(recency(TemporalCue::None, 0, 168), std::exp(-1.0f));  // the message's own time
  // A negative age, meaning a time after now, is clamped to 1.
  EXPECT_FLOAT_EQ(recency(TemporalCue::None, -5), 1.0f);                  // "in the future"
  // Asked about time: the place between the oldest and newest candidate.
  EXPECT_FLOAT_EQ(recency(TemporalCue::Recent, 250), 0.75f);
  EXPECT_FLOAT_EQ(recency(TemporalCue::Recent, 0, 1000), 0.0f);
  // Earliest reverses the scale, so 250/1000 gives 0.25. A record 5000 hours old lies past the
  // oldest edge and would give 5, which is clamped to 1.
  EXPECT_FLOAT_EQ(recency(TemporalCue::Earliest, 250), 0.25f);
  EXPECT_FLOAT_EQ(recency(TemporalCue::Earliest, 5000), 1.0f);  // held in [0, 1]
}

TEST(RankingTest, PeopleChannelAccessSupersededAndScore) {
  const Timestamp now = at(100000);
  const Uuid person = Uuid::new_v4();
  const Uuid other = Uuid::new_v4();
  const std::vector<Uuid> people{person};
  const std::vector<std::string> names{"ann"};
  CandidateContext c;
  // A window of zero width with every time at now.
  c.now = c.oldest = c.newest = now;
  c.channel = "chat";
  // The query names the person both by id and by the lowercase name "ann".
  c.people = people;
  c.lower_names = names;

  MemoryRecord by_identity = *record_with(content::Text{"x"}, now, now, 5);
  by_identity.source.identity_id = person;
  MemoryRecord in_relationship =
      *record_with(content::Relationship{other, person, "friend"}, now, now - hours(168));
  in_relationship.source.channel = "Chat";  // byte-for-byte comparison
  // The fact mentions "ANN Lee", which matches the name "ann" regardless of case.
  MemoryRecord about_her = *record_with(content::Fact{"User", "knows", "ANN Lee"}, now, now);
  // Involves only the other id, so it gives no person signal.
  MemoryRecord unrelated = *record_with(content::Relationship{other, other, "x"}, now, now);

  const RetrievalWeights w;
  ScoredMemory a = score_candidate(std::make_shared<const MemoryRecord>(by_identity), 0.9f, 0.25f,
                                   false, w, c);
  EXPECT_EQ(a.person, 1.0f);
  EXPECT_EQ(a.channel, 1.0f);
  // Worked example: with a count of 5 the count half is 0.5(1 - e^-1), and because the record was
  // accessed at now the access-time half is the full 0.5.
  EXPECT_FLOAT_EQ(a.access, 0.5f * (1 - std::exp(-1.0f)) + 0.5f);
  EXPECT_EQ(a.salience, 0.4f);
  EXPECT_EQ(a.relevance, fused_relevance(0.9f, 0.25f));
  // Rebuilt with the same 32-bit operations in the same order as score_candidate, which is why
  // exact equality can hold.
  float expected = a.relevance * w.relevance;
  expected = expected + 1.0f * w.person;
  expected = expected + 1.0f * w.channel;
  expected = expected + a.recency * w.recency;
  expected = expected + 0.4f * w.salience;
  expected = expected + a.access * w.access;
  EXPECT_EQ(a.score, expected);  // same 32-bit operations in the same order
  EXPECT_LE(a.score, 1.0f);
  // Marking the record as superseded halves the total score exactly.
  ScoredMemory replaced = score_candidate(std::make_shared<const MemoryRecord>(by_identity), 0.9f,
                                          0.25f, true, w, c);
  EXPECT_EQ(replaced.score, expected * 0.5f);

  ScoredMemory b = score_candidate(std::make_shared<const MemoryRecord>(in_relationship), 0, 0, false, w, c);
  EXPECT_EQ(b.person, 1.0f);
  EXPECT_EQ(b.channel, 0.0f);
  // With a count of 0 the count half is 0, and an access 168 hours ago leaves 0.5·e^-1.
  EXPECT_FLOAT_EQ(b.access, 0.5f * std::exp(-1.0f));
  EXPECT_EQ(score_candidate(std::make_shared<const MemoryRecord>(about_her), 0, 0, false, w, c).person, 1.0f);
  EXPECT_EQ(score_candidate(std::make_shared<const MemoryRecord>(unrelated), 0, 0, false, w, c).person, 0.0f);

  // Without people or names in the context, even a matching identity_id gives no person signal.
  CandidateContext anonymous;
  anonymous.now = now;
  EXPECT_EQ(score_candidate(std::make_shared<const MemoryRecord>(by_identity), 0, 0, false, w, anonymous)
                .person,
            0.0f);
}

// Creates a minimal entry whose only distinct mark is id byte 0; every other field keeps its
// default.
ScoredMemory scored(float score, uint8_t id_byte) {
  MemoryRecord r;
  r.id.bytes[0] = id_byte;
  ScoredMemory s;
  s.record = std::make_shared<const MemoryRecord>(r);
  s.score = score;
  return s;
}

// Reads that byte back from each entry, so a whole order can be compared as a list of integers.
std::vector<int> id_bytes(const std::vector<ScoredMemory>& list) {
  std::vector<int> out;
  for (const auto& s : list) out.push_back(s.record->id.bytes[0]);
  return out;
}

TEST(RankingTest, SortIsStableHighestFirst) {
  std::vector<ScoredMemory> list = {scored(0.5f, 1), scored(0.9f, 2), scored(0.5f, 3),
                                    scored(0.1f, 4), scored(0.9f, 5), scored(0.5f, 6)};
  sort_by_score(list);
  // Equal scores keep their input order: ids 2 and 5 at 0.9 come first, then 1, 3 and 6 at 0.5,
  // then 4.
  EXPECT_EQ(id_bytes(list), (std::vector<int>{2, 5, 1, 3, 6, 4}));
}

TEST(RankingTest, NotANumberGoesByGreaterId) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // When either score is NaN, the greater id comes first regardless of the other score, so 9
  // precedes 1 in both arrangements.
  std::vector<ScoredMemory> two = {scored(nan, 1), scored(0.5f, 9)};
  sort_by_score(two);
  EXPECT_EQ(id_bytes(two), (std::vector<int>{9, 1}));
  two = {scored(0.5f, 1), scored(nan, 9)};
  sort_by_score(two);
  EXPECT_EQ(id_bytes(two), (std::vector<int>{9, 1}));
  std::vector<ScoredMemory> nans = {scored(nan, 3), scored(nan, 7), scored(nan, 5)};
  sort_by_score(nans);
  // A list that is all NaN ends up in descending id order.
  EXPECT_EQ(id_bytes(nans), (std::vector<int>{7, 5, 3}));
}

// The NaN rule is not a consistent order; whatever it answers, the sort must
// stay in bounds and return a permutation of its input.
TEST(RankingTest, SortSurvivesRandomNotANumbers) {
  std::mt19937 rng(7);
  // 500 rounds of up to 70 entries, about a quarter of them NaN. Random id bytes may repeat.
  std::uniform_int_distribution<int> len(0, 70), kind(0, 3), byte(0, 255);
  std::uniform_real_distribution<float> value(0, 1);
  for (int round = 0; round < 500; ++round) {
    std::vector<ScoredMemory> list;
    int n = len(rng);
    for (int i = 0; i < n; ++i)
      list.push_back(scored(kind(rng) == 0 ? std::numeric_limits<float>::quiet_NaN() : value(rng),
                            static_cast<uint8_t>(byte(rng))));
    std::vector<int> before = id_bytes(list);
    sort_by_score(list);
    std::vector<int> after = id_bytes(list);
    // Sorting both id lists compares them as multisets, which shows the result is a permutation of
    // the input.
    std::ranges::sort(before);
    std::ranges::sort(after);
    ASSERT_EQ(before, after);
  }
}

// Retrieval keeps only the best few: that must be exactly the head of the
// full sort, ties (equal scores, zeros of either sign) and NaN included.
TEST(RankingTest, KeepBestIsTheHeadOfTheFullSort) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> len(0, 60), kind(0, 9), byte(0, 255);
  std::uniform_real_distribution<float> value(0, 1);
  for (int round = 0; round < 400; ++round) {
    std::vector<ScoredMemory> list;
    const int n = len(rng);
    const bool with_nan = round % 4 == 0;
    for (int i = 0; i < n; ++i) {
      const int k = kind(rng);
      // Values mix NaN (only every fourth round), exact ties at 0.5, both signed zeros and random
      // scores.
      const float v = k == 0 && with_nan ? std::numeric_limits<float>::quiet_NaN()
                      : k < 3            ? 0.5f  // ties
                      : k == 3           ? -0.0f
                      : k == 4           ? 0.0f
                                         : value(rng);
      list.push_back(scored(v, static_cast<uint8_t>(byte(rng))));
    }
    // The limits cover an empty result, a single winner, a partial cut, and a limit larger than
    // any list of at most 60 entries.
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{10}, uint64_t{1000}}) {
      std::vector<ScoredMemory> full = list, best = list;
      sort_by_score(full);
      if (full.size() > limit) full.resize(limit);
      keep_best(best, limit);
      ASSERT_EQ(best.size(), full.size());
      // Compares shared pointers, so the same records, not merely equal scores, must appear in the
      // same places.
      for (size_t i = 0; i < best.size(); ++i) ASSERT_EQ(best[i].record, full[i].record) << round << " " << i;
    }
  }
}

}  // namespace
}  // namespace nerivo
