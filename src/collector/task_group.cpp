/*
 * Counts each work up before handing it to a worker and down at its end, so Wait can sleep until
 * the count is zero.
 */
#include "collector/task_group.h"

#include <utility>

#include "base/workers.h"

namespace tolvanic::collector {

void TaskGroup::Start(std::function<void()> work) {
  {
    std::lock_guard lock(pending_->mu);
    ++pending_->count;
  }
  // Called with the mutex released, because the completion takes it again.
  base::RunOnWorker(std::move(work), [pending = pending_] {
    std::lock_guard lock(pending->mu);
    if (--pending->count == 0) pending->cv.notify_all();
  });
}

void TaskGroup::Wait() {
  std::unique_lock lock(pending_->mu);
  pending_->cv.wait(lock, [this] { return pending_->count == 0; });
}

}  // namespace tolvanic::collector
