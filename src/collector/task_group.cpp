#include "collector/task_group.h"

#include <memory>
#include <utility>

namespace tolvanic::collector {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 4 << 20;  // instrumented frames are much larger
#else
// Far more than any check needs (their buffers live on the heap), and small enough that
// thousands of threads cost little address space.
constexpr size_t kStackSize = 512 << 10;
#endif

struct Job {
  std::function<void()> work;
  std::mutex* mu;
  std::condition_variable* cv;
  std::vector<pthread_t>* finished;
};

}  // namespace

void* TaskGroup::threadMain(void* arg) {
  std::unique_ptr<Job> job(static_cast<Job*>(arg));
  job->work();
  std::lock_guard lock(*job->mu);
  job->finished->push_back(::pthread_self());
  // The group joins this thread before it can go, so the unlock below still finds it.
  job->cv->notify_one();
  return nullptr;
}

void TaskGroup::Start(std::function<void()> work) {
  auto job = std::make_unique<Job>(Job{std::move(work), &mu_, &cv_, &finished_});
  pthread_attr_t attr;
  pthread_t thread{};
  bool started = false;
  if (::pthread_attr_init(&attr) == 0) {
    ::pthread_attr_setstacksize(&attr, kStackSize);
    started = ::pthread_create(&thread, &attr, &TaskGroup::threadMain, job.get()) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) {
    job->work();  // no thread to spare: the run still completes, this check one step later
    return;
  }
  job.release();  // the thread owns it now
  ++running_;
  reap(false);
}

void TaskGroup::Wait() {
  while (running_ > 0) reap(true);
}

void TaskGroup::reap(bool block) {
  std::vector<pthread_t> done;
  {
    std::unique_lock lock(mu_);
    if (block) cv_.wait(lock, [this] { return !finished_.empty(); });
    done.swap(finished_);
  }
  for (pthread_t t : done) ::pthread_join(t, nullptr);
  running_ -= done.size();
}

}  // namespace tolvanic::collector
