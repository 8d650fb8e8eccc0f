// A memory source naming only its channel, as the direct writes and ingestion
// give their facts.
#pragma once

#include <string>
#include <utility>

#include "core/model/memory_record.h"

namespace nerivo::test {

inline MemSource channel_only(std::string channel) {
  MemSource source;
  source.channel = std::move(channel);
  return source;
}

}  // namespace nerivo::test
