// Whether a store location names a PostgreSQL database rather than a file.
// Header-only: the module asks it before the backend (and libpq) is loaded.
#pragma once

#include <string_view>

namespace nerivo {

// True for postgresql://... or postgres://..., the scheme in any letter case.
inline bool is_postgres_url(std::string_view location) {
  auto starts_with = [&](std::string_view scheme) {
    if (location.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
      char c = location[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != scheme[i]) return false;
    }
    return true;
  };
  return starts_with("postgresql://") || starts_with("postgres://");
}

}  // namespace nerivo
