// BackgroundWorker: one thread that runs a job in the background whenever
// it is asked to, so that the caller never waits for it (the engine's
// consolidation cycles, the store's log checkpoints).
//
// Threads: every method may be called from any thread. At most one run of
// the job at a time; requests made while it runs are coalesced into a
// single run after it. The thread starts on the first request and is
// joined by stop() (or the destructor), never detached.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace nerivo {

class BackgroundWorker {
 public:
  // Low: the thread lowers its own priority (Linux gives each thread its
  // own nice value), for work that should yield the core to the host's
  // calls.
  enum class Priority { Normal, Low };

  // `job` runs on the worker's thread; a long one should poll stopping()
  // and return soon once it is set.
  BackgroundWorker(std::function<void()> job, Priority priority);
  ~BackgroundWorker();

  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Asks for a run and returns at once: one starts now when the worker is
  // idle, or after the running one (however many requests arrive meanwhile).
  // Does nothing once stop() was called.
  void request();

  // Returns once no run is going on and none is pending (at once after stop()).
  void wait_idle();

  // Tells a running job to stop, drops a pending run and joins the thread.
  // Later requests are ignored. Safe to call more than once, from several
  // threads.
  void stop();

  // Set by stop(); what a running job polls.
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  void loop();

  const std::function<void()> job_;
  const Priority priority_;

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
