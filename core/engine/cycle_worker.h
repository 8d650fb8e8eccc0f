// CycleWorker: the one background thread on which an engine runs the
// consolidation cycles its ingestion asks for, so that no ingest call waits
// for a cycle.
//
// Threads: every method may be called from any thread. At most one cycle
// runs at a time; requests made while one runs are coalesced into a single
// cycle after it. The thread starts on the first request and is joined by
// stop() (or the destructor), never detached.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace nerivo {

class CycleWorker {
 public:
  // `cycle` runs on the worker's thread; it should poll stopping() at its
  // page boundaries and return soon once it is set.
  explicit CycleWorker(std::function<void()> cycle);
  ~CycleWorker();

  CycleWorker(const CycleWorker&) = delete;
  CycleWorker& operator=(const CycleWorker&) = delete;

  // Asks for a cycle and returns at once: one starts now when the worker is
  // idle, or after the running one (however many requests arrive meanwhile).
  // Does nothing once stop() was called.
  void request();

  // Returns once no cycle runs and none is pending (at once after stop()).
  void wait_idle();

  // Tells a running cycle to stop, drops a pending one and joins the
  // thread. Later requests are ignored. Safe to call more than once, from
  // several threads.
  void stop();

  // Set by stop(); what a running cycle polls.
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  void loop();

  const std::function<void()> cycle_;

  std::mutex mutex_;
  std::condition_variable wake_;  // a request or stop() for the thread
  std::condition_variable idle_;  // the thread went idle, for wait_idle()
  // Guarded by mutex_.
  bool pending_ = false;
  bool running_ = false;
  bool stopped_ = false;
  std::thread thread_;

  std::atomic<bool> stopping_{false};
  std::mutex join_mutex_;  // one joiner at a time
};

}  // namespace nerivo
