#include "base/workers.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvanic::base {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 4 << 20;  // instrumented frames are much larger
#else
// Far more than any check needs (their buffers live on the heap), and small enough that
// thousands of threads cost little address space.
constexpr size_t kStackSize = 512 << 10;
#endif

// What stays resident below a waiting worker's frame: the wait's own calls run there.
constexpr uintptr_t kStackKept = 4 << 10;

// The usable part of a thread's stack (above its guard page).
struct StackRange {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

// Returns the calling thread's stack range; an empty one when it cannot be told.
StackRange ownStack() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return {};
  void* low = nullptr;
  size_t size = 0;
  StackRange range;
  if (::pthread_attr_getstack(&attr, &low, &size) == 0) {
    range = {reinterpret_cast<uintptr_t>(low), reinterpret_cast<uintptr_t>(low) + size};
  }
  ::pthread_attr_destroy(&attr);
  return range;
}

// Hands the pages of the stack below the caller's frame back to the system: they hold nothing
// live (the stack grows down), and a worker would otherwise keep for its whole life whatever its
// deepest work once touched. The next call that reaches them gets zero-filled pages. Glibc
// does the same to the stack of a thread that ended and is cached for reuse.
void releaseStackBelowHere(StackRange stack) {
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  if (here <= stack.low + kStackKept || here >= stack.high) return;
  auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  uintptr_t end = (here - kStackKept) & ~(page - 1);
  if (end > stack.low) {
    ::madvise(reinterpret_cast<void*>(stack.low), end - stack.low, MADV_DONTNEED);
  }
}

struct Work {
  std::function<void()> body;
  std::function<void()> done;  // may be empty
};

// Idle workers wait here for work handed to them. Never destroyed: its workers may still be
// idle, or busy with a call stuck on a hung path, when the process ends.
class Pool {
 public:
  void run(Work work) {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        // The worker idle for the shortest time: those beyond what the busiest moment of the
        // last minutes needed stay idle, and end.
        Idle* worker = idle_.back();
        idle_.pop_back();
        worker->work = std::move(work);
        worker->cv.notify_one();
        return;
      }
    }
    auto first = std::make_unique<Start>(Start{this, std::move(work)});
    if (!start(first.get())) {
      // No thread to spare: the work still gets done, on this thread.
      first->work.body();
      if (first->work.done) first->work.done();
      return;
    }
    first.release();  // the new worker owns it now
  }

 private:
  struct Start {
    Pool* pool;
    Work work;
  };
  // A waiting worker, on its own stack; listed in idle_ while it waits for work.
  struct Idle {
    std::condition_variable cv;
    Work work;
  };

  static bool start(Start* arg) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    ::pthread_attr_setstacksize(&attr, kStackSize);
    // Detached: a worker that ends after idling has no one to join it.
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread{};
    bool started = ::pthread_create(&thread, &attr, &Pool::threadMain, arg) == 0;
    ::pthread_attr_destroy(&attr);
    return started;
  }

  static void* threadMain(void* raw) {
    std::unique_ptr<Start> arg(static_cast<Start*>(raw));
    arg->pool->serve(std::move(arg->work));
    return nullptr;
  }

  // Runs the work, then what is handed to this worker, until none comes within the limit.
  void serve(Work work) {
    Idle self;
    const StackRange stack = ownStack();
    std::unique_lock lock(mu_);
    for (;;) {
      lock.unlock();
      work.body();
      work.body = nullptr;  // what the work captured goes now, not when the next work comes
      releaseStackBelowHere(stack);
      lock.lock();
      // Idle before the caller hears of the end, so work it hands out next finds this worker.
      idle_.push_back(&self);
      if (work.done) {
        lock.unlock();
        work.done();
        work.done = nullptr;
        lock.lock();
      }
      if (!self.cv.wait_for(lock, kWorkerIdleLimit, [&] { return self.work.body != nullptr; })) {
        std::erase(idle_, &self);
        return;
      }
      work = std::move(self.work);
      self.work = {};
    }
  }

  std::mutex mu_;
  std::vector<Idle*> idle_;  // guarded by mu_; the most recently idle last
};

Pool& pool() {
  static Pool& p = *new Pool;
  return p;
}

}  // namespace

void RunOnWorker(std::function<void()> work, std::function<void()> done) {
  pool().run({std::move(work), std::move(done)});
}

}  // namespace tolvanic::base
