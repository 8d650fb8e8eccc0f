#include "core/util/background_worker.h"

#include <utility>

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace nerivo {

BackgroundWorker::BackgroundWorker(std::function<void()> job, Priority priority)
    : job_(std::move(job)), priority_(priority) {}

BackgroundWorker::~BackgroundWorker() { stop(); }

void BackgroundWorker::request() {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  pending_ = true;
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { loop(); });
    return;
  }
  wake_.notify_one();
}

void BackgroundWorker::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return stopped_ || (!pending_ && !running_); });
}

void BackgroundWorker::stop() {
  std::lock_guard join_lock(join_mutex_);
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending_ = false;
    stopping_.store(true, std::memory_order_release);
    thread = std::move(thread_);
  }
  wake_.notify_all();
  idle_.notify_all();
  if (thread.joinable()) thread.join();
}

void BackgroundWorker::loop() {
#if defined(__linux__)
  // When low-priority work competes for a core with the host's own calls
  // (which wait for nothing of it), the calls go first. A failure leaves
  // the thread as it was.
  if (priority_ == Priority::Low) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
#endif
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopped_ || pending_; });
    if (stopped_) break;
    pending_ = false;
    running_ = true;
    lock.unlock();
    job_();
    lock.lock();
    running_ = false;
    if (!pending_) idle_.notify_all();
  }
  running_ = false;
  idle_.notify_all();
}

}  // namespace nerivo
