#pragma once

#include <functional>
#include <vector>

namespace tallyrn {

struct Context;

// What a change leaves to be done after it that need not stand between it
// and the run's next change: the sync of the file written, its close and
// the release of its locks. The night does it in the pause after each
// record, whose time it then takes, so that on a disk with slow flushes the
// syncs cost the night nothing; the entries that tell those steps done are
// written only after it. Work left when a stop unwinds the scope is not
// done: the files are closed by the process's end, and locks held are left
// as a stop inside the step leaves them.
class DeferredWork {
 public:
  DeferredWork() = default;
  DeferredWork(const DeferredWork&) = delete;
  DeferredWork& operator=(const DeferredWork&) = delete;

  void Add(std::function<void()> work) { work_.push_back(std::move(work)); }
  // Does the work in the order it was left; a stop in one leaves the rest.
  void DoAll();

 private:
  std::vector<std::function<void()>> work_;
};

// Keeps `work` as the context's deferred work for the scope.
class DeferredWorkKept {
 public:
  DeferredWorkKept(Context& ctx, DeferredWork& work);
  ~DeferredWorkKept();
  DeferredWorkKept(const DeferredWorkKept&) = delete;
  DeferredWorkKept& operator=(const DeferredWorkKept&) = delete;

 private:
  Context& ctx_;
  DeferredWork* before_;
};

// Does `work` in the run's next pause where the context keeps deferred
// work, and now where it does not (a tool, or a step outside the pass).
void DoNowOrInThePause(Context& ctx, std::function<void()> work);

}  // namespace tallyrn
