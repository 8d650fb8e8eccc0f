/*
 * Checks that each memory content kind reduces to one prefixed canonical text, and that the
 * content hash is the digest of that text. Contents with the same canonical text therefore share a
 * hash. The tests also pin two exact digests and require the hash to be 64 lowercase hex digits.
 */
#include "core/model/content_hash.h"

#include <gtest/gtest.h>

namespace nerivo {
namespace {

// Dereferences without checking, so every literal passed in must parse.
Timestamp at(const char* text) { return *parse_rfc3339(text); }

// Fixed expected digests catch any change in the digest function itself, apart from any change in
// the canonical text.
TEST(ContentHashTest, KnownDigests) {
  EXPECT_EQ(compute_content_hash(content::Text{""}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(compute_content_hash(content::Text{"abc"}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ContentHashTest, CanonicalTexts) {
  // The uppercase spelling of a comes out lowercase in the Relationship's canonical text below.
  const Uuid a = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  const Uuid b = *Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  struct Case {
    MemContent content;
    std::string text;
  } cases[] = {
      {content::Text{"fact:x"}, "fact:x"},
      {content::Fact{"User", "lives_in", "Paris"}, "fact:User:lives_in:Paris"},
      {content::Preference{"drink", "tea", 0.3f}, "pref:drink:tea"},
      {content::Relationship{a, b, "sister"},
       "rel:0f8fad5b-d9cb-469f-a165-70867728950e:7c9e6679-7425-40de-944b-e07fc1f90ae7:sister"},
      {content::Pattern{"morning", {"coffee", "news"}, 3}, "pattern:morning:coffee,news"},
      {content::Pattern{"t", {}, 3}, "pattern:t:"},
      {content::Event{"launch", at("2024-05-01T10:00:00Z"), std::nullopt},
       "event:launch:2024-05-01 10:00:00 UTC"},
      {content::Event{"launch", at("2024-05-01T10:00:00.000250Z"), at("2024-06-01T00:00:00Z")},
       "event:launch:2024-05-01 10:00:00.000250 UTC"},
  };
  // The second check hashes the expected string as a plain Text, so the hash depends only on the
  // canonical text in every listed case.
  for (const auto& c : cases) {
    EXPECT_EQ(content_canonical_text(c.content), c.text);
    EXPECT_EQ(compute_content_hash(c.content), compute_content_hash(content::Text{c.text}));
  }
}

TEST(ContentHashTest, WhatChangesTheHash) {
  const auto hash = [](MemContent c) { return compute_content_hash(c); };
  // A Text spelling out a fact hashes like the fact.
  EXPECT_EQ(hash(content::Text{"fact:User:lives_in:Paris"}),
            hash(content::Fact{"User", "lives_in", "Paris"}));
  // Letter case matters.
  EXPECT_NE(hash(content::Fact{"User", "lives_in", "Paris"}),
            hash(content::Fact{"User", "lives_in", "paris"}));
  // Confidence and an event's end do not.
  EXPECT_EQ(hash(content::Preference{"drink", "tea", 0.9f}),
            hash(content::Preference{"drink", "tea", 0.1f}));
  // The end time is not part of the canonical text, so adding one leaves the hash alone, while one
  // second more on the start changes it.
  EXPECT_EQ(hash(content::Event{"e", at("2024-05-01T10:00:00Z"), std::nullopt}),
            hash(content::Event{"e", at("2024-05-01T10:00:00Z"), at("2024-05-02T10:00:00Z")}));
  EXPECT_NE(hash(content::Event{"e", at("2024-05-01T10:00:00Z"), std::nullopt}),
            hash(content::Event{"e", at("2024-05-01T10:00:01Z"), std::nullopt}));
  const std::string h = hash(content::Text{"x"});
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace nerivo
