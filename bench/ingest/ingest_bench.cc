// Ingestion of realistic chat messages, beside the write a careful user would
// do by hand in the same run: one autocommit INSERT of the message row into a
// plain SQLite table with an FTS5 index kept by a trigger.
//
// Messages: English and Chinese, about a third stating a fact or preference,
// half from one of 200 known senders, half with a 384-dim embedding drawn
// around 50 cluster centres, a few percent exact repeats. Each store size is
// prefilled (memories of the same mix, a fact per 20 episodes) before timing.
//
// Prints p50 and p99 per message for both sides, their ratio, p99 without the
// messages that ran the periodic consolidation cycle, the mean time of each
// pipeline step, and resident memory.
//
// Usage: ingest_bench [messages per size = 3000] [sizes = 0 10000 100000]
//        ingest_bench --rss N      (N ingests into an empty store, RSS every N/10)
//        ingest_bench --batch N    (N messages by ingest_many and one by one)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/engine/engine.h"
#include "core/index/memory_index.h"
#include "core/model/content_hash.h"
#include "core/model/embedding_blob.h"
#include "core/util/try.h"

namespace nerivo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Width of every generated vector, used for the cluster centres and for each drawn embedding; at 4
// bytes a component (see the blob size in Bare::insert), a vector is 1536 bytes.
constexpr size_t kDims = 384;
// Number of centres that vector() picks from uniformly, so embeddings fall into this many clumps.
constexpr size_t kClusters = 50;
// Sender ids are "user-" plus serial modulo this, so there are at most 200 distinct senders
// however many messages are made.
constexpr size_t kSenders = 200;

using bench::check;

// A line of /proc/self/status such as "VmRSS:", in MiB.
double status_mib(std::string_view field) {
  // A missing file or field gives 0 rather than an error.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind(field, 0) == 0 is a prefix test. A line such as "VmRSS:   12345 kB" leaves "   12345
    // kB" after the field; stod skips the spaces and stops at " kB", so the result is 12345 / 1024
    // ≈ 12.1 MiB.
    if (line.rfind(field, 0) == 0) return std::stod(line.substr(field.size())) / 1024.0;
  }
  return 0;
}

double rss_mib() { return status_mib("VmRSS:"); }

// One generated input message. user and embedding are each left empty for about half of all
// messages.
struct Message {
  std::string text, channel;
  std::optional<std::string> user;
  std::optional<Embedding> embedding;
};

// All randomness comes from rng_, so two makers built with the same seed yield the same message
// sequence. That is why the benches pass fixed seeds. The constructor draws the centres from N(0,
// 1) before any message is made.
class MessageMaker {
 public:
  explicit MessageMaker(uint32_t seed) : rng_(seed) {
    std::normal_distribution<float> n(0, 1);
    for (auto& c : centres_) {
      c.resize(kDims);
      for (float& x : c) x = n(rng_);
    }
  }

  // The random draws happen in a fixed order: language, kind, repeat, user, embedding. The
  // language and kind draws are taken even for a repeat, so the sequence for a seed stays stable.
  // A repeat (3 in 100) overrides the kind. Otherwise kind < 33 gives a fact, else chat text.
  Message next() {
    Message m;
    // The serial goes into every chat text and picks the fact pattern, so those texts differ from
    // one message to the next.
    const size_t serial = serial_++;
    std::uniform_int_distribution<int> pct(0, 99);
    const bool chinese = pct(rng_) < 30;
    const int kind = pct(rng_);
    const std::string n = std::to_string(serial);
    if (pct(rng_) < 3) {
      m.text = chinese ? "好的，谢谢" : "ok thanks!";  // repeats
    } else if (kind < 33) {
      m.text = chinese ? fact_zh(serial) : fact_en(serial);
    } else {
      m.text = chinese ? chat_zh(serial) : chat_en(serial);
    }
    // Chinese messages always go to "wechat". Others alternate by serial parity: serial 5 gives
    // "telegram" and serial 6 gives "slack".
    m.channel = chinese ? "wechat" : (serial % 2 ? "telegram" : "slack");
    if (pct(rng_) < 50) m.user = "user-" + std::to_string(serial % kSenders);
    if (pct(rng_) < 50) m.embedding = vector();
    return m;
  }

  // Adds N(0, 0.35) noise to each component of a randomly chosen centre, then divides by the
  // Euclidean norm. Every returned vector therefore has unit length.
  Embedding vector() {
    std::normal_distribution<float> n(0, 0.35f);
    const Embedding& c = centres_[std::uniform_int_distribution<size_t>(0, kClusters - 1)(rng_)];
    Embedding v(kDims);
    float norm = 0;
    for (size_t d = 0; d < kDims; ++d) {
      v[d] = c[d] + n(rng_);
      norm += v[d] * v[d];
    }
    norm = std::sqrt(norm);
    for (float& x : v) x /= norm;
    return v;
  }

 private:
  // N is deduced from the array reference, so each option of any static table is equally likely.
  template <size_t N>
  const char* pick(const char* const (&options)[N]) {
    return options[std::uniform_int_distribution<size_t>(0, N - 1)(rng_)];
  }
  std::string fact_en(size_t s) {
    static const char* const cities[] = {"Paris", "Berlin", "Lisbon", "Osaka", "Toronto", "Nairobi"};
    static const char* const things[] = {"green tea", "jazz", "hiking", "sushi", "chess", "running"};
    switch (s % 5) {
      case 0: return std::string("I live in ") + pick(cities) + ".";
      case 1: return std::string("I like ") + pick(things);
      case 2: return std::string("I work at Company ") + std::to_string(s % 37);
      case 3: return std::string("I prefer ") + pick(things) + " over " + pick(things);
      default: return "My name is Sam " + std::to_string(s % 11);
    }
  }
  // The pattern comes from serial % 3; only the city or thing inside it is drawn at random.
  std::string fact_zh(size_t s) {
    static const char* const cities[] = {"北京", "上海", "广州", "深圳", "杭州"};
    static const char* const things[] = {"火锅", "绿茶", "爬山", "围棋"};
    switch (s % 3) {
      case 0: return std::string("我住在") + pick(cities);
      case 1: return std::string("我喜欢") + pick(things);
      default: return std::string("我在") + pick(cities) + "工作";
    }
  }
  // The time is built from the serial, with unpadded minutes. For example, serial 75 gives 75 % 24
  // = 3 and 75 % 60 = 15, so the text ends in "3:15 (msg 75)".
  std::string chat_en(size_t s) {
    static const char* const lines[] = {
        "Can you remind me about the meeting at ", "That sounds great, see you at ",
        "What's the weather like tomorrow around ", "Bob is Tom's brother, he arrives at ",
        "I'm running late right now, maybe by ", "Let's book the table for "};
    return std::string(pick(lines)) + std::to_string(s % 24) + ":" + std::to_string(s % 60) +
           " (msg " + std::to_string(s) + ")";
  }
  // The whole serial is appended inside full-width parentheses, making each such text distinct.
  std::string chat_zh(size_t s) {
    static const char* const lines[] = {"今天天气不错，我们去公园吧", "明天下午开会，别忘了",
                                        "这个周末有空吗", "刚才的消息收到了"};
    return std::string(pick(lines)) + "（" + std::to_string(s) + "）";
  }

  std::mt19937 rng_;
  // One centre per cluster. Each is resized to kDims and filled by the constructor.
  std::vector<Embedding> centres_{kClusters};
  // Counts calls to next(), starting at 0.
  size_t serial_ = 0;
};

// ---- The baseline: a plain table with an FTS5 index kept by a trigger. ----

constexpr const char* kBareSchema = R"(
PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;
CREATE TABLE messages (id TEXT PRIMARY KEY, text TEXT NOT NULL, channel TEXT NOT NULL,
  user_id TEXT, salience REAL NOT NULL, embedding BLOB, content_hash TEXT, created_at TEXT NOT NULL);
CREATE INDEX idx_messages_content_hash ON messages(content_hash);
CREATE VIRTUAL TABLE messages_fts USING fts5(text, content='messages', content_rowid='rowid');
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, text) VALUES (new.rowid, new.text);
END;
)";

// Owns one connection and one prepared INSERT that is rebound for every message. The destructor
// finalizes the statement before closing the connection, because SQLite refuses to close a
// connection that still has unfinalized statements.
class Bare {
 public:
  explicit Bare(const fs::path& path) {
    sqlite3* raw = nullptr;
    check(sqlite3_open(path.c_str(), &raw) == SQLITE_OK, "open bare");
    db_ = raw;
    // The schema turns on WAL with synchronous=NORMAL, then creates the table, the hash index, the
    // external-content FTS5 table and the insert trigger that feeds it.
    check(sqlite3_exec(db_, kBareSchema, nullptr, nullptr, nullptr) == SQLITE_OK, "bare schema");
    // Prepared once here, then reused by insert() through reset, so the timed baseline never pays
    // for parsing SQL.
    check(sqlite3_prepare_v2(db_,
                             "INSERT INTO messages VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", -1,
                             &insert_, nullptr) == SQLITE_OK,
          "bare prepare");
  }
  ~Bare() {
    sqlite3_finalize(insert_);
    sqlite3_close(db_);
  }
  // The SQL text doubles as the failure message. prefill uses this for BEGIN and COMMIT.
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }

  // What a hand-written store does per message: a fresh id, the time, the
  // fingerprint, the vector as bytes, one INSERT.
  void insert(const Message& m) {
    // Id, timestamp and content hash are made inside the timed call, so the baseline pays for the
    // same per-message work that ingest does.
    const std::string id = Uuid::new_v4().to_string();
    const std::string ts = format_rfc3339(now_utc(), UtcSuffix::Numeric);
    const std::string hash = compute_content_hash(content::Text{m.text});
    // SQLITE_STATIC means SQLite reads the caller's bytes without copying. This holds because id,
    // ts, hash and m all outlive sqlite3_step below.
    sqlite3_bind_text(insert_, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, m.text.data(), static_cast<int>(m.text.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 3, m.channel.data(), static_cast<int>(m.channel.size()), SQLITE_STATIC);
    if (m.user) {
      sqlite3_bind_text(insert_, 4, m.user->data(), static_cast<int>(m.user->size()), SQLITE_STATIC);
    } else {
      sqlite3_bind_null(insert_, 4);
    }
    // Every baseline row gets the same salience, 0.5.
    sqlite3_bind_double(insert_, 5, 0.5);
    if (m.embedding) {
      // The byte length is components times 4. A 384-component vector is bound as a 1536-byte
      // blob.
      sqlite3_bind_blob(insert_, 6, m.embedding->data(), static_cast<int>(m.embedding->size() * 4),
                        SQLITE_STATIC);
    } else {
      sqlite3_bind_null(insert_, 6);
    }
    sqlite3_bind_text(insert_, 7, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 8, ts.data(), static_cast<int>(ts.size()), SQLITE_STATIC);
    // Outside prefill's BEGIN, this step is an autocommit transaction of its own, with the
    // trigger's FTS5 insert included in it.
    check(sqlite3_step(insert_) == SQLITE_DONE, sqlite3_errmsg(db_));
    // The reset readies the statement for the next call. All eight parameters are rebound every
    // time, so stale bindings never leak into a row.
    sqlite3_reset(insert_);
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
};

// ---- Prefill ----

MemoryRecord prefill_record(const Message& m, size_t i) {
  // Builds an episodic record directly, bypassing the ingest pipeline. The " [old i]" suffix makes
  // every prefilled text, and hence its content hash, unique.
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.tier = MemoryTier::Episodic;
  r.content = content::Text{m.text + " [old " + std::to_string(i) + "]"};
  r.content_hash = compute_content_hash(r.content);
  if (m.embedding) r.embedding = std::make_shared<const Embedding>(*m.embedding);
  r.temporal.ingestion_time = r.temporal.last_accessed = now_utc();
  r.source.channel = m.channel;
  r.salience = {0.5f, 1, 1, 1, 0.5f};
  return r;
}

// The facts are shared (no sender) and each supersedes the previous one of
// its predicate, as ingesting them one by one would have left them: a chain
// per predicate with one current value, not thousands of current values.
void prefill(MemoryEngine& engine, Bare& bare, size_t count) {
  // A fixed seed, so every store size prefills from the same message sequence.
  MessageMaker maker(7);
  std::vector<MemoryRecord> batch;
  // Each pair links a fact to the previous fact of the same predicate.
  std::vector<std::pair<Uuid, Uuid>> supersedes;  // (newer, older)
  std::optional<Uuid> last_lives_in, last_likes;
  // Records are stored before their links, in a separate write transaction. So when a link is
  // inserted, the newer fact (in this batch) and the older one (in this batch or an earlier one)
  // are already stored.
  auto flush = [&] {
    check(engine.store().insert_memories(batch).has_value(), "prefill");
    batch.clear();
    check(engine.store()
              .write_transaction([&](Storage& store) -> Status {
                for (const auto& [newer, older] : supersedes)
                  NERIVO_RETURN_IF_ERROR(store.insert_link(
                      newer, MemLink{older, LinkRelation::Supersedes, 1.0f}));
                return {};
              })
              .has_value(),
          "prefill links");
    supersedes.clear();
  };
  // One transaction around the whole bare prefill, so its rows are not committed one at a time.
  // Only the later timed inserts run in autocommit.
  bare.exec("BEGIN");
  for (size_t i = 0; i < count; ++i) {
    Message m = maker.next();
    batch.push_back(prefill_record(m, i));
    // Gives the bare row the same suffixed text as the record built just above.
    m.text += " [old " + std::to_string(i) + "]";
    bare.insert(m);
    // A fact is made at i = 0, 20, 40, and so on. When i % 40 == 0 the fact is lives_in, otherwise
    // likes. For example, Place 40 supersedes Place 0 and Place 60 supersedes Place 20. A store of
    // 10000 gets 500 facts and 498 links.
    if (i % 20 == 0) {
      MemoryRecord fact = prefill_record(m, i);
      fact.tier = MemoryTier::Semantic;
      // A reference to the matching tracker, so the assignment below advances the correct chain.
      std::optional<Uuid>& last = i % 40 == 0 ? last_lives_in : last_likes;
      fact.content = content::Fact{"User", i % 40 == 0 ? "lives_in" : "likes", "Place " + std::to_string(i)};
      fact.content_hash = compute_content_hash(fact.content);
      // Facts carry no vector, even when the message they came from had one.
      fact.embedding = nullptr;
      if (last) supersedes.emplace_back(fact.id, *last);
      last = fact.id;
      batch.push_back(std::move(fact));
    }
    // The batch, facts included, is flushed every 1000 records, which keeps its memory bounded.
    if (batch.size() >= 1000) flush();
  }
  if (!batch.empty()) flush();
  bare.exec("COMMIT");
}

// The inner scope destroys the engine and the bare connection before scratch itself goes out of
// scope.
void run_size(size_t size, size_t messages) {
  const bench::ScratchDir scratch("nerivo_ingest_bench");
  const fs::path& dir = scratch.path();
  {
    auto opened = MemoryEngine::open((dir / "store.db").string());
    check(opened.has_value(), "open store");
    MemoryEngine& engine = **opened;
    Bare bare(dir / "bare.db");
    const auto fill_start = Clock::now();
    prefill(engine, bare, size);
    const double fill_s = std::chrono::duration<double>(Clock::now() - fill_start).count();

    // A seed that depends on the size. All messages are generated before timing starts, so
    // generation cost is excluded from both sides.
    MessageMaker maker(size + 1);
    std::vector<Message> batch(messages);
    for (auto& m : batch) m = maker.next();

    // All values are in nanoseconds. ours_no_cycle keeps only the messages whose consolidation
    // step stayed short.
    std::vector<double> ours, ours_no_cycle, base;
    std::vector<IngestTimings> each;  // by message, for the tail's steps
    IngestTimings steps;
    const double rss_before = rss_mib();
    // Alternate blocks of 100 so that load from other processes hits both sides alike.
    for (size_t start = 0; start < messages; start += 100) {
      // The last block may be shorter than 100 messages.
      const size_t end = std::min(messages, start + 100);
      for (size_t i = start; i < end; ++i) {
        const Message& m = batch[i];
        IngestTimings one;
        // The view points into batch, which outlives the ingest call.
        std::optional<std::string_view> user;
        if (m.user) user = *m.user;
        const auto t0 = Clock::now();
        // The engine fills one with per-step times. Since the means below divide by messages ×
        // 1000 to get microseconds, these times are in nanoseconds.
        auto r = engine.ingest(m.text, m.channel, user, std::nullopt, m.embedding, &one);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        check(r.has_value(), "ingest");
        ours.push_back(ns);
        each.push_back(one);
        // A message counts as having run the cycle when consolidation took 1,000,000 ns (1 ms) or
        // more.
        if (one.consolidation < 1000000) ours_no_cycle.push_back(ns);
        // Sums each step through pointer-to-member. consolidation is included here but left out of
        // the tail breakdown below.
        for (auto field : {&IngestTimings::person, &IngestTimings::extraction, &IngestTimings::record,
                           &IngestTimings::dedup, &IngestTimings::insert, &IngestTimings::index,
                           &IngestTimings::facts, &IngestTimings::preferences,
                           &IngestTimings::relationships, &IngestTimings::commit,
                           &IngestTimings::consolidation})
          steps.*field += one.*field;
      }
      // The same block goes through the baseline right after, each insert timed on its own.
      for (size_t i = start; i < end; ++i) {
        const auto t0 = Clock::now();
        bare.insert(batch[i]);
        base.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
      }
    }
    // Quantiles are taken in nanoseconds and divided by 1000 to give microseconds.
    const double p50 = bench::quantile(ours, 0.5) / 1000, p99 = bench::quantile(ours, 0.99) / 1000;
    const double b50 = bench::quantile(base, 0.5) / 1000, b99 = bench::quantile(base, 0.99) / 1000;
    // size / 20 is the number of prefilled facts, for example 500 for a store of 10000.
    std::printf("\nstore of %zu memories (+%zu facts; prefill %.1f s), %zu messages\n", size, size / 20,
                fill_s, messages);
    std::printf("  %-32s %10s %10s\n", "", "p50 us", "p99 us");
    std::printf("  %-32s %10.1f %10.1f\n", "ingest", p50, p99);
    std::printf("  %-32s %10.1f %10.1f\n", "ingest, without cycle messages",
                bench::quantile(ours_no_cycle, 0.5) / 1000, bench::quantile(ours_no_cycle, 0.99) / 1000);
    std::printf("  %-32s %10.1f %10.1f\n", "baseline: bare INSERT + FTS5", b50, b99);
    // For example, an ingest p50 of 40 µs against a baseline p50 of 20 µs prints 2.00x.
    std::printf("  %-32s %10.2fx %9.2fx\n", "ratio ingest / baseline", p50 / b50, p99 / b99);
    // Converts summed nanoseconds into a mean in microseconds. For example, 3000 messages whose
    // index steps total 6e7 ns give 6e7 / 3e6 = 20 µs.
    const double n = static_cast<double>(messages) * 1000;
    std::printf("  mean per message, us: person %.1f | extraction %.1f | record+hash %.1f | dedup %.1f | "
                "insert %.1f | index %.1f | facts %.1f | preferences %.1f | relationships %.1f | "
                "commit %.1f | consolidation %.1f\n",
                steps.person / n, steps.extraction / n, steps.record / n, steps.dedup / n,
                steps.insert / n, steps.index / n, steps.facts / n, steps.preferences / n,
                steps.relationships / n, steps.commit / n, steps.consolidation / n);
    // Where the slowest messages spent their time: with background cycles
    // running, a step that waits for the writer or for the CPU shows here.
    {
      std::vector<size_t> order(ours.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      // Message indices are sorted by descending ingest time, so order[0] is the slowest message.
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ours[a] > ours[b]; });
      // The slowest 1%, never fewer than one message: 3000 messages give 30, and 50 messages give
      // 1.
      const size_t tail = std::max<size_t>(1, order.size() / 100);
      IngestTimings sum;
      double total = 0;
      for (size_t k = 0; k < tail; ++k) {
        total += ours[order[k]];
        for (auto field : {&IngestTimings::person, &IngestTimings::extraction, &IngestTimings::record,
                           &IngestTimings::dedup, &IngestTimings::insert, &IngestTimings::index,
                           &IngestTimings::facts, &IngestTimings::preferences,
                           &IngestTimings::relationships, &IngestTimings::commit})
          sum.*field += each[order[k]].*field;
      }
      // Same ns-to-µs scaling as above, over the tail count instead of all messages.
      const double t = static_cast<double>(tail) * 1000;
      std::printf("  max %.1f us; slowest 1%% (%zu messages), mean us: total %.1f | person %.1f | "
                  "extraction %.1f | record+hash %.1f | dedup %.1f | insert %.1f | index %.1f | "
                  "facts %.1f | preferences %.1f | relationships %.1f | commit %.1f\n",
                  ours[order[0]] / 1000, tail, total / t, sum.person / t, sum.extraction / t,
                  sum.record / t, sum.dedup / t, sum.insert / t, sum.index / t, sum.facts / t,
                  sum.preferences / t, sum.relationships / t, sum.commit / t);
    }
    // The RSS is read again here, after all messages and while the engine is still open.
    std::printf("  RSS %.0f MiB before the messages, %.0f MiB after\n", rss_before, rss_mib());
  }
}

// N messages through ingest_many in batches of 1000, and the same messages
// through ingest one by one into another empty store: the batch path without
// the Python layer, for profiling it.
void run_batch(size_t count) {
  const bench::ScratchDir scratch("nerivo_ingest_batch");
  const fs::path& dir = scratch.path();
  MessageMaker maker(13);
  // Generated once, so both stores receive identical input.
  std::vector<IngestMessage> messages(count);
  for (IngestMessage& m : messages) {
    Message one = maker.next();
    m = IngestMessage{one.text, one.channel, one.user, std::nullopt, one.embedding, {}, std::nullopt};
  }
  // Index 0 holds the one-by-one time and index 1 the ingest_many time.
  double seconds[2] = {0, 0};
  for (int batched = 0; batched < 2; ++batched) {
    // Each pass opens its own file, so both passes start from an empty store.
    auto opened = MemoryEngine::open((dir / (batched ? "batch.db" : "single.db")).string());
    check(opened.has_value(), "open store");
    MemoryEngine& engine = **opened;
    const auto t0 = Clock::now();
    if (batched) {
      for (size_t start = 0; start < count; start += 1000) {
        // The last chunk takes the remainder. For example, 2500 messages go in as 1000, 1000 and
        // 500.
        const size_t n = std::min<size_t>(1000, count - start);
        check(engine.ingest_many(std::span(messages).subspan(start, n)).has_value(), "ingest_many");
      }
    } else {
      for (const IngestMessage& m : messages) {
        std::optional<std::string_view> user;
        // The view points into messages, which outlives the call.
        if (m.user_id) user = *m.user_id;
        check(engine.ingest(m.text, m.channel, user, m.salience, m.embedding).has_value(), "ingest");
      }
    }
    seconds[batched] = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  // Per-message cost is total seconds / count × 1e6 µs. The speed-up is the one-by-one time over
  // the batched time.
  std::printf("%zu messages: one by one %.1f us each, ingest_many %.1f us each, speed-up %.2fx\n", count,
              seconds[0] / count * 1e6, seconds[1] / count * 1e6, seconds[0] / seconds[1]);
}

void run_rss(size_t count) {
  const bench::ScratchDir scratch("nerivo_ingest_rss");
  const fs::path& dir = scratch.path();
  {
    auto opened = MemoryEngine::open((dir / "store.db").string());
    check(opened.has_value(), "open store");
    MessageMaker maker(11);
    // Resident pages of the mapped database file count in RSS but are the
    // kernel's page cache, not memory of ours: shown apart.
    std::printf("ingests  RSS MiB  of which file MiB  SQLite heap MiB  indexed vectors  s\n");
    const auto start = Clock::now();
    // Counting starts at 1, so the reports fall on exact multiples of the interval.
    for (size_t i = 1; i <= count; ++i) {
      Message m = maker.next();
      m.text += " #" + std::to_string(i);  // all stored
      std::optional<std::string_view> user;
      if (m.user) user = *m.user;
      check((*opened)->ingest(m.text, m.channel, user, std::nullopt, m.embedding).has_value(), "ingest");
      // Reports every count / 10 ingests, at least every one. For example, 1000 ingests report
      // every 100, and 5 ingests report after each.
      if (i % std::max<size_t>(1, count / 10) == 0) {
        // Vectors still pending are added to those already indexed.
        const auto stats = (*opened)->index().stats();
        std::printf("%7zu  %7.0f  %17.0f  %15.0f  %15zu  %.1f\n", i, rss_mib(), status_mib("RssFile:"),
                    static_cast<double>(sqlite3_memory_used()) / (1 << 20), stats.indexed + stats.pending,
                    std::chrono::duration<double>(Clock::now() - start).count());
        // Flushes so each row appears as soon as it is measured.
        std::fflush(stdout);
      }
    }
  }
}

}  // namespace
}  // namespace nerivo

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as each size finishes
  // The two flags are checked before anything else, and each takes its count from argv[2].
  if (argc >= 3 && std::string(argv[1]) == "--rss") {
    nerivo::run_rss(std::strtoull(argv[2], nullptr, 10));
    return 0;
  }
  if (argc >= 3 && std::string(argv[1]) == "--batch") {
    nerivo::run_batch(std::strtoull(argv[2], nullptr, 10));
    return 0;
  }
  // The first argument is the message count per size and the rest are store sizes. strtoull turns
  // text that is not a number into 0.
  const size_t messages = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3000;
  std::vector<size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {0, 10000, 100000};
  for (size_t size : sizes) nerivo::run_size(size, messages);
  return 0;
}
