#include "base/bounded_call.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>

#include "base/workers.h"

namespace tolvanic::base {
namespace {

// The keys with calls not ended yet: how many, and whether one of them overran its bound.
class Running {
 public:
  // Returns false, starting nothing, when a call with this key overran and has not ended.
  bool start(const std::string& key) {
    std::lock_guard lock(mu_);
    Calls& calls = keys_[key];
    if (calls.stuck) return false;
    ++calls.count;
    return true;
  }
  void overran(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = keys_.find(key); it != keys_.end()) it->second.stuck = true;
  }
  void end(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(key);
    if (it != keys_.end() && --it->second.count == 0) keys_.erase(it);
  }

 private:
  struct Calls {
    int count = 0;
    bool stuck = false;
  };
  std::mutex mu_;
  std::map<std::string, Calls> keys_;
};

// Never destroyed: a call stuck past the end of main still ends here when it returns.
Running& running() {
  static Running* keys = new Running;
  return *keys;
}

// Shared by the helper thread and the caller, so the thread may outlive the caller.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr fault;  // what the call threw, for the caller to throw again
};

}  // namespace

bool RunWithin(const std::string& key, std::chrono::milliseconds bound,
               std::function<void()> call) {
  if (!running().start(key)) return false;
  auto state = std::make_shared<Done>();
  auto body = [state, call = std::move(call)] {
    try {
      call();
    } catch (...) {
      state->fault = std::current_exception();  // read by the caller only once done is set
    }
  };
  auto done = [state, key] {
    // The key is free before the caller hears of the end, so its next call may start at once.
    running().end(key);
    std::lock_guard lock(state->mu);
    state->done = true;
    state->cv.notify_all();
  };
  // With no thread to spare, the call runs here, unbounded, rather than fail the check.
  RunOnWorker(std::move(body), std::move(done));
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, bound, [&] { return state->done; })) {
    running().overran(key);
    return false;
  }
  if (state->fault) std::rethrow_exception(state->fault);
  return true;
}

}  // namespace tolvanic::base
