// Cue phrases that judge a whole message rather than yield a value: the
// openings that negate it, and the words that mark it as passing or lasting.
// English cues are lower case and compared with the lower-cased text;
// Chinese cues with the text as written.
#pragma once

#include <array>
#include <string_view>

namespace nerivo::cues {

inline constexpr std::array<std::string_view, 14> kNegationEn = {
    "i don't ",  "i do not ",   "i'm not ",  "i am not ",   "i never ",
    "i can't ",  "i cannot ",   "i won't ",  "i didn't ",   "i did not ",
    "i haven't ", "i have not ", "i wouldn't ", "i would not "};
inline constexpr std::array<std::string_view, 9> kNegationZh = {
    "我不", "我没有", "我没", "我不会", "我从不", "我不是", "我不在", "我不喜欢", "我不想"};

inline constexpr std::array<std::string_view, 17> kTemporaryEn = {
    "right now",      "currently",     "at the moment", "today",        "this week",
    "this morning",   "this afternoon", "this evening", "working on",   "debugging",
    "trying to",      "about to",      "just finished", "just started", "in the middle of",
    "temporarily",    "for now"};
inline constexpr std::array<std::string_view, 16> kTemporaryZh = {
    "现在", "目前", "正在", "今天", "这周", "这个星期", "今早", "今晚",
    "刚刚", "刚才", "马上", "暂时", "临时", "先",       "在调试", "在修"};

inline constexpr std::array<std::string_view, 16> kPermanentEn = {
    "always",     "i am a",      "i'm a",     "i live",  "i work at", "my name is",
    "i speak",    "i prefer",    "my favorite", "i was born", "i have been",
    "for years",  "since",       "i never",   "i hate",  "i love"};
inline constexpr std::array<std::string_view, 14> kPermanentZh = {
    "我住在", "我在", "工作", "我叫", "我是", "我喜欢", "我偏好",
    "一直",   "总是", "从来", "我来自", "永远", "多年", "我会说"};

}  // namespace nerivo::cues
