// A mutex whose lock contracts are checked: Clang's thread-safety analysis
// reads the annotations below (-Wthread-safety; they are empty on other
// compilers), and in debug builds the mutex knows the thread that holds it,
// so a function whose contract says "the caller holds M" can assert it.
//
// Use Mutex with MutexLock, std::lock_guard or std::unique_lock like
// std::mutex; annotate what it guards with NERIVO_GUARDED_BY and functions
// that expect it held with NERIVO_REQUIRES.
#pragma once

#include <atomic>
#include <cassert>
#include <mutex>
#include <thread>

#if defined(__clang__)
#define NERIVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NERIVO_THREAD_ANNOTATION(x)
#endif

#define NERIVO_CAPABILITY(x) NERIVO_THREAD_ANNOTATION(capability(x))
#define NERIVO_SCOPED_CAPABILITY NERIVO_THREAD_ANNOTATION(scoped_lockable)
#define NERIVO_GUARDED_BY(x) NERIVO_THREAD_ANNOTATION(guarded_by(x))
#define NERIVO_REQUIRES(...) NERIVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define NERIVO_EXCLUDES(...) NERIVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NERIVO_ACQUIRE(...) NERIVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NERIVO_RELEASE(...) NERIVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NERIVO_TRY_ACQUIRE(...) NERIVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NERIVO_ASSERT_CAPABILITY(x) NERIVO_THREAD_ANNOTATION(assert_capability(x))

namespace nerivo {

class NERIVO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() NERIVO_ACQUIRE() {
    mu_.lock();
    note_owner();
  }
  bool try_lock() NERIVO_TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    note_owner();
    return true;
  }
  void unlock() NERIVO_RELEASE() {
#ifndef NDEBUG
    owner_.store(std::thread::id(), std::memory_order_relaxed);
#endif
    mu_.unlock();
  }

  // Debug builds stop here unless the calling thread holds the mutex.
  void assert_held() const NERIVO_ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
#endif
  }

 private:
  void note_owner() {
#ifndef NDEBUG
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
#endif
  }

  std::mutex mu_;
#ifndef NDEBUG
  // Written only by the holder; another thread never finds its own id here.
  std::atomic<std::thread::id> owner_{};
#endif
};

// Holds a Mutex for its scope (std::lock_guard, annotated).
class NERIVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) NERIVO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() NERIVO_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace nerivo
