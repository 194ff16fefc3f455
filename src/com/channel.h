// Channel<T> is a FIFO queue between threads with Go's close semantics: after
// Close, sends fail and receivers drain what is left, then see the close.
//
//   com::Channel<Event> events(100);          // bounded: Send blocks while full
//   com::Channel<Event> backlog(com::kUnbounded);
//   while (auto ev = events.Recv(ctx)) Handle(*ev);
//   // ev.error(): kChannelClosed once closed and drained, else ctx's error
//
// Contract:
// - Capacity N > 0 bounds the queue; kUnbounded (0) never blocks a sender.
//   There is no unbuffered rendezvous.
// - A ready operation goes ahead even when ctx has ended: the context only
//   bounds the wait.
// - Send on a closed channel returns kChannelClosed; Close is idempotent and
//   wakes every blocked sender, receiver and Select.
// - Select(ctx, {RecvCase(a, fa), RecvCase(b, fb)}) waits until a case is
//   ready and picks uniformly at random among the ready ones, ctx's end
//   counting as one more case; TrySelect is the non-blocking form (Go's
//   `default`). A receive case is ready with a value or once its channel is
//   closed and drained (its function then gets nullopt, as in Go, so a closed
//   channel stays ready: drop it from later selects).
//
// Every method may be called from any thread. A channel is neither copied nor
// moved; it must outlive every thread blocked on it (share it by shared_ptr
// or own it where the threads are joined). Blocked waiters are woken by
// per-waiter signals kept in channel.cpp; the templates only move values.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "com/context.h"
#include "com/error.h"

namespace mv::com {

inline const Error kChannelClosed = Error::New("channel closed");
inline const Error kChannelFull = Error::New("channel full");

inline constexpr size_t kUnbounded = 0;

class SelectCase;

namespace detail {

struct Waiter;
struct SelectImpl;

// What every Channel<T> shares: the lock, the counts, the close flag and the
// waiters. The element queue itself lives in the template.
class ChannelCore {
 public:
  ChannelCore(const ChannelCore&) = delete;
  ChannelCore& operator=(const ChannelCore&) = delete;

  // Idempotent.
  void Close();
  bool Closed() const;

  // Values queued now.
  size_t Size() const;
  // kUnbounded (0) or the bound.
  size_t Capacity() const { return capacity_; }

 protected:
  explicit ChannelCore(size_t capacity) : capacity_(capacity) {}
  ~ChannelCore() = default;

  // With `l` holding mu_: wait until a receive (a value or the close) or a
  // send (room or the close) can proceed; false when ctx ends first. `l`
  // holds mu_ again on return.
  bool AwaitRecv(const Context& ctx, std::unique_lock<std::mutex>& l);
  bool AwaitSend(const Context& ctx, std::unique_lock<std::mutex>& l);

  // Under mu_: the template queued or removed one value.
  void PushedLocked();
  void PoppedLocked();

  bool FullLocked() const { return capacity_ != kUnbounded && size_ >= capacity_; }

  mutable std::mutex mu_;  // guards the fields below and the template's queue
  bool closed_ = false;

 private:
  friend struct SelectImpl;
  bool RecvReadyLocked() const { return size_ > 0 || closed_; }
  bool SendReadyLocked() const { return closed_ || !FullLocked(); }
  bool Await(const Context& ctx, std::unique_lock<std::mutex>& l, std::vector<Waiter*>& list,
             bool (ChannelCore::*ready)() const);

  const size_t capacity_;
  size_t size_ = 0;
  // Blocked receivers and senders, oldest first. A change that lets one of
  // them proceed hands the signal to the oldest and unlinks it, so the next
  // change reaches the next waiter and nobody is woken for nothing.
  std::vector<Waiter*> recv_waiters_;
  std::vector<Waiter*> send_waiters_;
  // Blocked selects. They may take another case, so each push wakes all.
  std::vector<Waiter*> select_waiters_;
};

}  // namespace detail

template <class T>
class Channel final : public detail::ChannelCore {
 public:
  explicit Channel(size_t capacity) : ChannelCore(capacity) {}

  // Queues `value`, waiting while full. kChannelClosed when closed (also when
  // it closes during the wait), ctx's error when ctx ends first.
  [[nodiscard]] Result<void> Send(const Context& ctx, T value) {
    std::unique_lock l(mu_);
    if (!AwaitSend(ctx, l)) return Err(*ctx.Err());
    if (closed_) return Err(kChannelClosed);
    items_.push_back(std::move(value));
    PushedLocked();
    return {};
  }

  // Send without waiting: kChannelClosed or kChannelFull when it cannot
  // queue at once (the value is then dropped).
  [[nodiscard]] Result<void> TrySend(T value) {
    std::lock_guard l(mu_);
    if (closed_) return Err(kChannelClosed);
    if (FullLocked()) return Err(kChannelFull);
    items_.push_back(std::move(value));
    PushedLocked();
    return {};
  }

  // The oldest value, waiting while empty. kChannelClosed once closed and
  // drained, ctx's error when ctx ends first.
  [[nodiscard]] Result<T> Recv(const Context& ctx) {
    std::unique_lock l(mu_);
    if (!AwaitRecv(ctx, l)) return Err(*ctx.Err());
    if (items_.empty()) return Err(kChannelClosed);
    return PopLocked();
  }

  // The oldest value, or nullopt when empty (Closed() then tells whether
  // more can come).
  std::optional<T> TryRecv() {
    std::lock_guard l(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

 private:
  template <class U, class Fn>
  friend SelectCase RecvCase(Channel<U>& ch, Fn fn);

  T PopLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    PoppedLocked();
    return v;
  }

  // For Select: false when not ready; otherwise `out` is the value, or
  // nullopt when closed and drained.
  bool TryTake(std::optional<T>& out) {
    std::lock_guard l(mu_);
    if (!items_.empty()) {
      out.emplace(PopLocked());
      return true;
    }
    return closed_;
  }

  std::deque<T> items_;  // guarded by mu_
};

// One receive of a Select. Cases are cheap to copy and borrow their channel,
// which must outlive the Select.
class SelectCase {
 public:
  SelectCase(detail::ChannelCore& ch, std::function<bool()> take) : ch_(&ch), take_(std::move(take)) {}

 private:
  friend struct detail::SelectImpl;
  detail::ChannelCore* ch_;
  std::function<bool()> take_;  // takes one value and runs the case; false when not ready
};

// A case that receives from `ch` and calls fn(std::optional<T>): a value, or
// nullopt when `ch` is closed and drained. fn runs outside any channel lock.
template <class T, class Fn>
SelectCase RecvCase(Channel<T>& ch, Fn fn) {
  return SelectCase(ch, [&ch, fn = std::move(fn)]() mutable {
    std::optional<T> v;
    if (!ch.TryTake(v)) return false;
    fn(std::move(v));
    return true;
  });
}

// Waits for a ready case, runs it and returns its index; ctx's error when ctx
// is picked (it ended and won the draw, or ended while nothing was ready).
[[nodiscard]] Result<size_t> Select(const Context& ctx, std::initializer_list<SelectCase> cases);
[[nodiscard]] Result<size_t> Select(const Context& ctx, const std::vector<SelectCase>& cases);

// Runs one ready case, picked at random, and returns its index; nullopt when
// none is ready.
std::optional<size_t> TrySelect(std::initializer_list<SelectCase> cases);
std::optional<size_t> TrySelect(const std::vector<SelectCase>& cases);

}  // namespace mv::com
