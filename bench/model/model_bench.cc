// Memory model figures: decoding and encoding a memories row.
//
// Each figure is printed beside a baseline measured in the same run, so the
// ratio holds on a noisy shared machine:
// - decode: a general DOM parse (simdjson, reused parser) of the same eight
//   JSON texts, building nothing;
// - encode: copying the same eight texts into fresh strings.
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/model/memory_row.h"

using namespace nerivo;

namespace {

// The untimed warm-up runs a tenth of the iterations, for example 20000 of 200000. The result is
// the mean nanoseconds per call over the timed loop.
template <class F>
double ns_per_op(int iterations, F&& f) {
  for (int i = 0; i < iterations / 10; ++i) f();  // warm up
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iterations; ++i) f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / iterations;
}

// With rich false, privacy, tags, metadata and links are left at their defaults. The content hash
// is a fixed string of 64 characters.
MemoryRecord typical_record(bool rich) {
  MemoryRecord r;
  r.id = Uuid::new_v4();
  r.tier = MemoryTier::Episodic;
  r.content = content::Text{"I moved to Paris last spring and I still walk along the river most evenings."};
  r.temporal.ingestion_time = now_utc();
  r.temporal.last_accessed = now_utc();
  r.temporal.access_count = 3;
  r.source.channel = "telegram";
  r.source.identity_id = Uuid::new_v4();
  r.source.chat_id = "1234567";
  r.salience = {0.5f, 0.12f, 0.05f, 0.97f, 0.61f};
  r.content_hash = std::string(64, 'f');
  if (rich) {
    r.privacy = {PrivacyLevel::Kind::Shared, "family"};
    r.tags = {"home", "routine"};
    // Metadata values are JSON texts, so the string value carries its own quotes.
    r.metadata = {{"mood", "\"calm\""}, {"n", "2"}};
    r.links = {{Uuid::new_v4(), LinkRelation::Supports, 0.8f}};
  }
  return r;
}

// Every column is wrapped as a Text value that refers to e's strings, so e must outlive the
// returned view.
MemoryRowView view_of(const EncodedMemoryRow& e) {
  auto text = [](std::string_view s) { return ColumnValue{ColumnValue::Type::Text, s}; };
  MemoryRowView v;
  v.id = text(e.id);
  v.tier = text(e.tier);
  v.content_json = text(e.content_json);
  v.temporal_json = text(e.temporal_json);
  v.source_json = text(e.source_json);
  v.salience_json = text(e.salience_json);
  v.privacy_json = text(e.privacy_json);
  v.tags_json = text(e.tags_json);
  v.metadata_json = text(e.metadata_json);
  v.links_json = text(e.links_json);
  v.content_hash = text(*e.content_hash);
  return v;
}

// The eight JSON columns; id, tier and content hash are left out. Both baselines work only on
// these texts.
std::vector<std::string> json_texts(const EncodedMemoryRow& e) {
  return {e.content_json, e.temporal_json, e.source_json,   e.salience_json,
          e.privacy_json, e.tags_json,     e.metadata_json, e.links_json};
}

}  // namespace

int main() {
  constexpr int kIterations = 200000;
  // One parser is reused for every parse, so the baseline does not include the parser's
  // allocation.
  simdjson::dom::parser dom;
  // Results are added into sink so the timed work cannot be dropped as unused.
  size_t sink = 0;
  std::printf("%-34s %12s %12s %8s\n", "case", "ns/op", "baseline", "ratio");
  for (bool rich : {false, true}) {
    const MemoryRecord record = typical_record(rich);
    const EncodedMemoryRow row = encode_memory_row(record);
    const MemoryRowView view = view_of(row);
    std::vector<simdjson::padded_string> padded;
    // padded_string copies each text with the trailing padding simdjson needs.
    for (const auto& t : json_texts(row)) padded.emplace_back(t);

    double decode = ns_per_op(kIterations, [&] {
      auto r = decode_memory_row(view);
      sink += r->tags.size();
    });
    double parse_only = ns_per_op(kIterations, [&] {
      for (const auto& p : padded) {
        simdjson::dom::element e;
        // Adds 1 for each of the eight texts that parses successfully.
        sink += dom.parse(p).get(e) == simdjson::SUCCESS;
      }
    });
    std::printf("%-34s %12.0f %12.0f %8.2f\n",
                rich ? "decode row (all columns filled)" : "decode row (empty lists, Private)",
                decode, parse_only, decode / parse_only);

    const auto texts = json_texts(row);
    double encode = ns_per_op(kIterations, [&] {
      auto e = encode_memory_row(record);
      sink += e.id.size();
    });
    double copy_only = ns_per_op(kIterations, [&] {
      // Copying the eight texts into a fresh vector stands as the allocation-and-copy floor for
      // encoding.
      std::vector<std::string> copies(texts.begin(), texts.end());
      sink += copies.size();
    });
    std::printf("%-34s %12.0f %12.0f %8.2f\n",
                rich ? "encode row (all columns filled)" : "encode row (empty lists, Private)",
                encode, copy_only, encode / copy_only);
  }
  // The exit status is 1 only if sink stayed 0, so the accumulated result is always used.
  return sink == 0;  // keeps the work observable
}
