#include "core/engine/engine.h"
#include "core/engine/context_cache.h"

#include "core/index/memory_index.h"
#include "core/retrieval/read_caches.h"
#include "core/retrieval/text_index.h"
#include "core/storage/sqlite_store.h"
#include "core/util/try.h"

#include <string>

namespace nerivo {

MemoryEngine::MemoryEngine(std::unique_ptr<Storage> store, std::string db_path)
    : db_path_(std::move(db_path)),
      store_(std::move(store)),
      index_(std::make_unique<MemoryIndex>()),
      text_index_(std::make_unique<TextIndex>()),
      retrieval_reads_(std::make_unique<RetrievalReads>()),
      // A background cycle's failure has nobody to report to; the next one
      // starts from the store as it is.
      cycle_worker_(std::make_unique<BackgroundWorker>([this] { (void)run_consolidation(); },
                                                      BackgroundWorker::Priority::Low)) {}

MemoryEngine::~MemoryEngine() { shutdown(); }

Result<std::unique_ptr<MemoryEngine>> MemoryEngine::open(std::string_view db_path) {
  NERIVO_ASSIGN_OR_RETURN(auto store, open_sqlite_store(db_path));
  std::unique_ptr<MemoryEngine> engine(new MemoryEngine(std::move(store), std::string(db_path)));
  // The graph is kept beside a database file, so that the next engine over
  // it need not build the graph again. In-memory and URI-named databases
  // have no plain path to keep it beside.
  if (!db_path.empty() && db_path != ":memory:" && !db_path.starts_with("file:")) {
    engine->index_->persist_to(std::string(db_path) + ".graph");
  }
  return engine;
}

std::unique_ptr<MemoryEngine> MemoryEngine::over(std::unique_ptr<Storage> store, std::string name) {
  return std::unique_ptr<MemoryEngine>(new MemoryEngine(std::move(store), std::move(name)));
}

}  // namespace nerivo
