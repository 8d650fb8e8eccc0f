/*
 * Renders a CoreError as the prefix for its kind followed by its detail, e.g. NotFound with "x"
 * gives "Not found: x".
 */
#include "core/util/error.h"

namespace nerivo {

std::string CoreError::message() const {
  const char* prefix = "Storage error: ";
  switch (kind_) {
    case Kind::Storage: prefix = "Storage error: "; break;
    case Kind::NotFound: prefix = "Not found: "; break;
    case Kind::InvalidInput: prefix = "Invalid input: "; break;
    case Kind::Serialization: prefix = "Serialization error: "; break;
  }
  return prefix + detail_;
}

}  // namespace nerivo
