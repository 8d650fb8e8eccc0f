// A filter on the metadata of memories: every condition must hold, and a
// condition holds when the memory's value for its key equals one of its
// values. Values compare as SQLite compares them: a text equals only the same
// text, a number equals the same number (1 equals 1.0), a bool is the number
// 0 or 1 (as in Python, True == 1).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace nerivo {

using MetadataValue = std::variant<std::string, int64_t, double>;

struct MetadataCondition {
  std::string key;
  std::vector<MetadataValue> any_of;  // never empty
};

using MetadataFilter = std::vector<MetadataCondition>;

}  // namespace nerivo
