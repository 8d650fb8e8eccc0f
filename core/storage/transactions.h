// Transactions and change stamps: the part of the store that says how writes
// are grouped and how a caller learns that the file changed under it.
//
// Every operation of the store is safe to call from several threads at once;
// a WriteTransaction is owned by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/util/error.h"
#include "core/util/try.h"

namespace nerivo {

class Storage;

// One write transaction in progress (see Transactions::begin_write). Not
// copyable.
class WriteTransaction {
 public:
  // Rolls back what commit() did not make durable, and releases the lock.
  virtual ~WriteTransaction() = default;
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  // The store as this transaction sees it: valid until the transaction is
  // destroyed; every operation on it joins the transaction.
  virtual Storage& store() = 0;
  // Makes the writes durable (into the outer transaction when nested). On
  // failure everything is rolled back as by the destructor. Call once.
  [[nodiscard]] virtual Status commit() = 0;

 protected:
  WriteTransaction() = default;
};

class Transactions {
 public:
  // Begins one write transaction that holds the file's write lock from its
  // start, so that what it reads cannot change before its writes commit: a
  // read-modify-write made through it is never lost to another thread or
  // process. The transaction's store() is the handle its reads and writes go
  // through (reads see its own writes); other threads' writes wait until it
  // ends. commit() makes its writes durable; destroying it without a
  // successful commit rolls them back and empties every cache of the store,
  // so a failure or an exception leaves the file and the caches as they
  // were. Called on a transaction's own store(), it begins a nested
  // transaction (a savepoint) that commits into the outer one or is undone
  // alone. Keep transactions short: every other writer of the file waits.
  // Calling this store (not the transaction's) from the thread that holds a
  // transaction waits for that transaction forever.
  // Fails (Storage) when the lock or BEGIN cannot be had; nothing is held then.
  virtual Result<std::unique_ptr<WriteTransaction>> begin_write() = 0;
  // begin_write, `body` on the transaction's store, commit: the body's
  // failure or the COMMIT's is returned, and nothing of the body stays.
  Status write_transaction(const std::function<Status(Storage&)>& body);

  // Looks for commits that other connections (other processes, other stores
  // on the same file) made to the file since the last look; when there are
  // any, the store drops every row it caches. The
  // result is a stamp that moves exactly then, for callers that cache
  // results derived from the store: a result computed under one stamp is
  // stale once the stamp moves. Writes made through this
  // store never move it. Fails (Storage) when the file cannot be asked; the
  // caches are left as they were then.
  virtual Result<uint64_t> file_change_stamp() = 0;

 protected:
  ~Transactions() = default;
};

inline Status Transactions::write_transaction(const std::function<Status(Storage&)>& body) {
  NERIVO_ASSIGN_OR_RETURN(auto transaction, begin_write());
  NERIVO_RETURN_IF_ERROR(body(transaction->store()));
  return transaction->commit();
}

}  // namespace nerivo
