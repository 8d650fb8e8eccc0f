// extract_facts over a mix of ~100-byte chat messages (English and Chinese,
// with and without cues), beside to_lower alone on the same messages: the
// baseline that tells how much of the extractor's time is lower-casing.
// extract_facts reads the relationships too (from the same lowered text);
// relationship_entries alone is timed on the same mix for reference.
//
//   nerivo_extraction_bench [rounds=200]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/extraction/extract_facts.h"
#include "core/extraction/relationship_rules.h"
#include "core/util/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// One row of the report: `name` is the printed label (18 columns wide), and `messages` are timed
// together.
struct Group {
  const char* name;
  std::vector<std::string> messages;
};

// Padded to about 100 bytes with filler in the message's own language, so
// cues sit where they would in real chat: at the start, or in the middle.
std::string pad(std::string text, const std::string& filler) {
  while (text.size() + filler.size() <= 104) text += filler;
  // With the 29-byte English filler, a 45-byte message grows to 74 and then 103 bytes, then stops
  // because 132 would pass 104. Text already longer than 104 minus the filler length comes back
  // unchanged.
  return text;
}

std::vector<Group> corpus() {
  const std::string en = " and that is about it for now";
  const std::string zh = "，就这样吧";
  // Later code fills and reads these groups by position (0 to 3), so their order must match the
  // four loops below.
  std::vector<Group> groups = {
      {"english, cue", {}}, {"english, no cue", {}}, {"chinese, cue", {}}, {"chinese, no cue", {}}};
  for (const char* t : {"I live in Paris with my partner and two cats.",
                        "I prefer tea over coffee in the morning, usually green tea.",
                        "My favorite editor is Neovim, with a handful of plugins.",
                        "I use vim for editing code and VS Code for notebooks.",
                        "I'm a nurse, currently on leave until next month.",
                        "I studied at ETH Zürich and then moved to Berlin.",
                        "My name is Jo Lee, nice to meet you all here.",
                        "Alice now works at Acme Corp after leaving Initech.",
                        "I have a dog called Rex and a very old cat.",
                        "I'm working on a bug right now, it is really annoying."})
    groups[0].messages.push_back(pad(t, en));
  for (const char* t : {"Can you remind me what we discussed about the release plan?",
                        "The build failed again on the CI runner, any idea why?",
                        "Thanks! That worked perfectly, closing the ticket now.",
                        "What is the weather going to be like tomorrow in Oslo?",
                        "Please summarise the meeting notes from Tuesday afternoon.",
                        "Could you translate this paragraph into French for me?",
                        "Haha that's hilarious 😂 send it to the group chat too",
                        "ok sounds good, let's sync after lunch then"})
    groups[1].messages.push_back(pad(t, en));
  for (const char* t : {"我住在北京，在一家互联网公司工作", "我叫小明，今年二十八岁",
                        "我喜欢用Python写代码，也喜欢喝茶", "我是一名医生，平时很忙",
                        "我最喜欢的颜色是蓝色", "我今天在调试一个很奇怪的问题",
                        "我在上海工作了三年", "张三是李四的老板，他们是同事"})
    groups[2].messages.push_back(pad(t, zh));
  for (const char* t : {"明天的会议改到下午三点了", "这个问题你有什么好的解决办法吗",
                        "谢谢你的帮助，问题已经解决了", "周末一起去爬山怎么样",
                        "请帮我总结一下这篇文章的要点", "天气预报说明天会下雨"})
    groups[3].messages.push_back(pad(t, zh));
  return groups;
}

// Runs `f` over every message `rounds` times, five times over, and keeps the fastest trial's
// nanoseconds per call. Taking the minimum discards trials slowed by other load.
template <class F>
double ns_per_message(const std::vector<const std::string*>& messages, int rounds, F&& f) {
  // The starting value is large enough that the first trial always replaces it.
  double best = 1e300;
  for (int trial = 0; trial < 5; ++trial) {
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r)
      for (const std::string* m : messages) f(*m);
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // The divisor is every call in the trial. With 200 rounds of 10 messages, 2,000,000 ns becomes
    // 1000 ns per message.
    best = std::min(best, ns / (static_cast<double>(rounds) * messages.size()));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  std::vector<Group> groups = corpus();
  // Every timed call adds its result here, so the optimiser cannot discard the work being
  // measured.
  size_t sink = 0;
  auto lower = [&](const std::string& m) { sink += nerivo::to_lower(m).size(); };
  auto extract = [&](const std::string& m) {
    // Summing every output field, durability included, makes the whole result count as used.
    nerivo::ExtractionResult r = nerivo::extract_facts(m);
    sink += r.facts.size() + r.preferences.size() + r.relationships.size() +
            static_cast<size_t>(r.durability);
  };
  auto relations = [&](const std::string& m) { sink += nerivo::relationship_entries(m).size(); };

  // These widths match the row format in `report`, so the columns line up.
  std::printf("%-18s %6s %10s %14s %12s %16s\n", "messages", "bytes", "to_lower", "extract_facts",
              "lower share", "relationships");
  std::vector<const std::string*> all;
  size_t all_bytes = 0;
  // Each function is timed separately over the same message set. "lower share" is the to_lower
  // time as a percentage of extract_facts: 300 ns against 2000 ns prints 15.0%.
  auto report = [&](const char* name, const std::vector<const std::string*>& ms, size_t bytes) {
    double l = ns_per_message(ms, rounds, lower);
    double e = ns_per_message(ms, rounds, extract);
    double r = ns_per_message(ms, rounds, relations);
    // Bytes divided by message count gives the average message length shown in the second column.
    std::printf("%-18s %6.0f %8.0f ns %11.0f ns %11.1f%% %13.0f ns\n", name,
                static_cast<double>(bytes) / ms.size(), l, e, 100.0 * l / e, r);
  };
  for (const Group& g : groups) {
    std::vector<const std::string*> ms;
    size_t bytes = 0;
    for (const std::string& m : g.messages) {
      // These pointers stay valid because `groups` is not changed again and outlives every use of
      // `ms` and `all`.
      ms.push_back(&m);
      bytes += m.size();
    }
    // Collecting every group's pointers gives the whole-mix row the same messages, timed in one
    // pass.
    all.insert(all.end(), ms.begin(), ms.end());
    all_bytes += bytes;
    report(g.name, ms, bytes);
  }
  report("whole mix", all, all_bytes);
  std::printf("target: extract_facts <= 5000 ns per message on the whole mix\n");
  // The comparison makes `sink` part of the result, and its value is unlikely to be exactly 42, so
  // the exit code is normally 0.
  return sink == 42 ? 1 : 0;  // keeps the work observable
}
