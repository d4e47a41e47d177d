#include "platform/deferred_work.h"

#include <utility>

#include "platform/context.h"

namespace tallyrn {

void DeferredWork::DoAll() {
  // Each piece is taken out before it runs, so that one that stops the run
  // is not left to run again, and the rest are dropped with the scope.
  std::vector<std::function<void()>> work = std::exchange(work_, {});
  for (std::function<void()>& piece : work) std::exchange(piece, nullptr)();
}

DeferredWorkKept::DeferredWorkKept(Context& ctx, DeferredWork& work) : ctx_(ctx), before_(ctx.deferred) {
  ctx_.deferred = &work;
}

DeferredWorkKept::~DeferredWorkKept() { ctx_.deferred = before_; }

void DoNowOrInThePause(Context& ctx, std::function<void()> work) {
  if (ctx.deferred != nullptr) {
    ctx.deferred->Add(std::move(work));
  } else {
    work();
  }
}

}  // namespace tallyrn
