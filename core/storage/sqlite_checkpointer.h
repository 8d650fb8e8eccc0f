// WalCheckpointer: copies the write-ahead log back into the database file on
// its own thread and connection, so that no commit pays for it.
//
// Left to itself, SQLite checkpoints inside the commit that takes the log
// past its limit: that commit writes a thousand pages to the database file
// and syncs it, tens of milliseconds on a busy disk, while the message that
// happened to cross the line waits. Here the commit only asks (the writer's
// WAL hook calls request()) and a passive checkpoint runs beside the
// writers, which it never blocks.
//
// Threads: request() may be called from any thread, including inside a
// commit. The checkpoints run on a BackgroundWorker (requests made while
// one runs are coalesced into one more after it), joined by the destructor.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/util/background_worker.h"
#include "core/util/error.h"

namespace nerivo::sqlite {

class Connection;

class WalCheckpointer {
 public:
  // Opens its own connection to the database file at `path`.
  static Result<std::unique_ptr<WalCheckpointer>> open(const std::string& path);
  ~WalCheckpointer();

  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // Asks for a checkpoint and returns at once.
  void request() { worker_.request(); }

  // Installs on `writer` a WAL hook that, in place of the checkpoint SQLite
  // would run inside the commit, asks this checkpointer for one once the log
  // holds `pages` pages. Past `overdue_pages` (writers that never pause keep
  // the log from restarting) the commit checkpoints itself as SQLite would,
  // which bounds the log. The checkpointer must outlive the hook (uninstall
  // with sqlite3_wal_hook(writer, nullptr, nullptr)).
  void take_over_from(sqlite3* writer, int pages, int overdue_pages);
  bool due(int pages) const { return pages >= pages_; }
  bool overdue(int pages) const { return pages >= overdue_pages_; }

  // Checkpoints run so far.
  uint64_t runs_for_test() const { return runs_.load(std::memory_order_acquire); }

 private:
  explicit WalCheckpointer(std::unique_ptr<Connection> conn);
  void checkpoint();

  std::unique_ptr<Connection> conn_;  // used by the worker alone
  int pages_ = 0;
  int overdue_pages_ = 0;
  std::atomic<uint64_t> runs_{0};
  BackgroundWorker worker_;  // last: stopped and joined before the rest goes
};

}  // namespace nerivo::sqlite
