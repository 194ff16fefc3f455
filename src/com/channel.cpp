#include "com/channel.h"

#include <algorithm>
#include <condition_variable>
#include <random>

namespace mv::com {
namespace detail {

// One blocked Send, Recv or Select. Channels signal it under their own lock
// (lock order: channel, then waiter); a context's end signals it through an
// OnDone callback.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signalled = false;  // guarded by mu

  void Notify() {
    {
      std::lock_guard l(mu);
      signalled = true;
    }
    cv.notify_one();
  }

  // Until signalled (consuming the signal) or ctx has ended.
  void Wait(const Context& ctx) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return signalled || ctx.Done(); });
    signalled = false;
  }
};

namespace {

void NotifyAll(const std::vector<Waiter*>& list) {
  for (Waiter* w : list) w->Notify();
}

// Hands the signal to the oldest waiter and unlinks it. The woken waiter
// either proceeds or (when someone else got there first) links itself again.
void WakeOldest(std::vector<Waiter*>& list) {
  if (list.empty()) return;
  Waiter* w = list.front();
  list.erase(list.begin());
  w->Notify();
}

void Unlink(std::vector<Waiter*>& list, Waiter* w) {
  // A channel given twice to one Select holds the waiter twice.
  list.erase(std::remove(list.begin(), list.end(), w), list.end());
}

}  // namespace

void ChannelCore::Close() {
  std::lock_guard l(mu_);
  if (closed_) return;
  closed_ = true;
  NotifyAll(recv_waiters_);
  NotifyAll(send_waiters_);
  NotifyAll(select_waiters_);
  recv_waiters_.clear();
  send_waiters_.clear();
}

bool ChannelCore::Closed() const {
  std::lock_guard l(mu_);
  return closed_;
}

size_t ChannelCore::Size() const {
  std::lock_guard l(mu_);
  return size_;
}

void ChannelCore::PushedLocked() {
  ++size_;
  WakeOldest(recv_waiters_);
  NotifyAll(select_waiters_);
}

void ChannelCore::PoppedLocked() {
  --size_;
  if (capacity_ != kUnbounded) WakeOldest(send_waiters_);
}

bool ChannelCore::AwaitRecv(const Context& ctx, std::unique_lock<std::mutex>& l) {
  return Await(ctx, l, recv_waiters_, &ChannelCore::RecvReadyLocked);
}

bool ChannelCore::AwaitSend(const Context& ctx, std::unique_lock<std::mutex>& l) {
  return Await(ctx, l, send_waiters_, &ChannelCore::SendReadyLocked);
}

bool ChannelCore::Await(const Context& ctx, std::unique_lock<std::mutex>& l, std::vector<Waiter*>& list,
                        bool (ChannelCore::*ready)() const) {
  if ((this->*ready)()) return true;
  if (ctx.Done()) return false;
  Waiter w;
  {
    // Declared after `w` so that it is stopped (and any running callback
    // waited for) before `w` goes away.
    DoneCallback on_done = ctx.OnDone([&w] { w.Notify(); });
    // A handed signal unlinks us; a value taken by someone else before we
    // ran sends us round again, linked anew at the back.
    while (!(this->*ready)() && !ctx.Done()) {
      list.push_back(&w);
      l.unlock();
      w.Wait(ctx);
      l.lock();
      Unlink(list, &w);
    }
  }
  // A ready channel wins over an ended context, which also keeps a handed
  // signal from being dropped.
  return (this->*ready)();
}

struct SelectImpl {
  // `block` false: return at once when nothing is ready (TrySelect, whose
  // context never ends).
  static Result<std::optional<size_t>> Run(const Context& ctx, bool block, const SelectCase* cases, size_t n) {
    thread_local std::minstd_rand rng{std::random_device{}()};
    std::vector<size_t> ready;
    ready.reserve(n);
    for (;;) {
      ready.clear();
      for (size_t i = 0; i < n; ++i) {
        std::lock_guard l(cases[i].ch_->mu_);
        if (cases[i].ch_->RecvReadyLocked()) ready.push_back(i);
      }
      bool ctx_ready = ctx.Done();
      size_t candidates = ready.size() + (ctx_ready ? 1 : 0);
      if (candidates > 0) {
        size_t pick = std::uniform_int_distribution<size_t>(0, candidates - 1)(rng);
        if (pick == ready.size()) return Err(*ctx.Err());
        if (cases[ready[pick]].take_()) return std::optional<size_t>(ready[pick]);
        continue;  // another receiver took it between the check and the take
      }
      if (!block) return std::optional<size_t>();

      // Register with every channel, checking readiness under the same lock,
      // so that a send after our check above still signals us.
      Waiter w;
      bool any = false;
      for (size_t i = 0; i < n; ++i) {
        std::lock_guard l(cases[i].ch_->mu_);
        cases[i].ch_->select_waiters_.push_back(&w);
        any = any || cases[i].ch_->RecvReadyLocked();
      }
      if (!any) {
        DoneCallback on_done = ctx.OnDone([&w] { w.Notify(); });
        w.Wait(ctx);
      }
      for (size_t i = 0; i < n; ++i) {
        std::lock_guard l(cases[i].ch_->mu_);
        Unlink(cases[i].ch_->select_waiters_, &w);
      }
    }
  }
};

}  // namespace detail

Result<size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases) {
  auto r = detail::SelectImpl::Run(ctx, true, cases.begin(), cases.size());
  if (!r) return Err(r.error());
  return **r;
}

Result<size_t> Select(const Context& ctx, const std::vector<SelectCase>& cases) {
  auto r = detail::SelectImpl::Run(ctx, true, cases.data(), cases.size());
  if (!r) return Err(r.error());
  return **r;
}

std::optional<size_t> TrySelect(std::initializer_list<SelectCase> cases) {
  return *detail::SelectImpl::Run(Context::Background(), false, cases.begin(), cases.size());
}

std::optional<size_t> TrySelect(const std::vector<SelectCase>& cases) {
  return *detail::SelectImpl::Run(Context::Background(), false, cases.data(), cases.size());
}

}  // namespace mv::com
