#include "core/index/saved_graph.h"

#include <xxhash.h>

#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "core/util/uuid.h"

namespace nerivo::saved_graph {

uint64_t hash_bytes(std::string_view bytes) { return XXH3_64bits(bytes.data(), bytes.size()); }

TemporaryFile::TemporaryFile()
    : path_(std::filesystem::temp_directory_path() / ("nerivo-graph-" + Uuid::new_v4().to_string())) {}

TemporaryFile::~TemporaryFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::optional<std::pair<uint64_t, uint64_t>> hash_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<XXH3_state_t, decltype(&XXH3_freeState)> state(XXH3_createState(),
                                                                 &XXH3_freeState);
  if (!state || XXH3_64bits_reset(state.get()) != XXH_OK) return std::nullopt;
  std::vector<char> buffer(1 << 20);
  uint64_t size = 0;
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    XXH3_64bits_update(state.get(), buffer.data(), got);
    size += got;
  }
  if (in.bad()) return std::nullopt;
  return std::pair{size, XXH3_64bits_digest(state.get())};
}

bool write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

std::optional<std::string> read_small_file(const std::string& path, size_t max_bytes) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error || size > max_bytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  if (!in || static_cast<size_t>(in.gcount()) != size) return std::nullopt;
  return bytes;
}

}  // namespace nerivo::saved_graph
