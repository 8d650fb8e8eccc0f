#include "core/storage/sqlite_checkpointer.h"

#include "core/storage/sqlite_store_impl.h"
#include "core/util/try.h"

namespace nerivo::sqlite {

namespace {

constexpr int kCheckpointerFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

int wal_hook(void* arg, sqlite3* db, const char* schema, int pages) {
  auto* self = static_cast<WalCheckpointer*>(arg);
  if (self->overdue(pages)) {
    // Writers that never pause overtake every checkpoint beside them, and
    // the log restarts only after one that caught up: this one, run while
    // this connection still keeps other writers of the process out, does.
    // Only what the checkpoints beside it did not copy is left to copy.
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (self->due(pages)) {
    self->request();
  }
  return SQLITE_OK;
}

}  // namespace

Result<std::unique_ptr<WalCheckpointer>> WalCheckpointer::open(const std::string& path) {
  NERIVO_ASSIGN_OR_RETURN(auto conn, Connection::open(path, kCheckpointerFlags));
  return std::unique_ptr<WalCheckpointer>(new WalCheckpointer(std::move(conn)));
}

WalCheckpointer::WalCheckpointer(std::unique_ptr<Connection> conn)
    : conn_(std::move(conn)), worker_([this] { checkpoint(); }, BackgroundWorker::Priority::Normal) {}

WalCheckpointer::~WalCheckpointer() { worker_.stop(); }

void WalCheckpointer::take_over_from(sqlite3* writer, int pages, int overdue_pages) {
  pages_ = pages;
  overdue_pages_ = overdue_pages;
  sqlite3_wal_hook(writer, &wal_hook, this);
}

void WalCheckpointer::checkpoint() {
  // Passive: copies what no reader still needs and never waits for a
  // lock, so writers and readers go on meanwhile. What it cannot copy yet
  // is copied by a later one; a failure leaves the log as it was.
  (void)sqlite3_wal_checkpoint_v2(conn_->db(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  runs_.fetch_add(1, std::memory_order_release);
}

}  // namespace nerivo::sqlite
