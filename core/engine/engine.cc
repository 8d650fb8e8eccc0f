#include "core/engine/engine.h"

#include "core/index/memory_index.h"
#include "core/storage/sqlite_store.h"

namespace nerivo {

MemoryEngine::MemoryEngine(std::unique_ptr<Storage> store, std::string db_path)
    : db_path_(std::move(db_path)), store_(std::move(store)), index_(std::make_unique<MemoryIndex>()) {}

MemoryEngine::~MemoryEngine() = default;

Result<std::unique_ptr<MemoryEngine>> MemoryEngine::open(std::string_view db_path) {
  auto store = open_sqlite_store(db_path);
  if (!store) return fail(store.error());
  return std::unique_ptr<MemoryEngine>(new MemoryEngine(std::move(*store), std::string(db_path)));
}

}  // namespace nerivo
