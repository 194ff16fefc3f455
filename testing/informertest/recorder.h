// Recorder is an event handler for informer tests: it writes every
// notification as one line ("add ns/a 1", "update ns/a 1->2", "delete ns/a 2",
// the values being the Things' spec values) and lets a test wait for a count.
// Its lines are shared with the test through a shared state, so the handler
// itself can be handed to an informer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/informer.h"
#include "kube/object.h"

namespace mv::informertest {

class Recording {
 public:
  void Append(std::string line);
  std::vector<std::string> Lines() const;
  size_t Size() const;
  // Waits until at least n lines; false when the bound passes.
  bool WaitFor(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Lines since `from`.
  std::vector<std::string> Since(size_t from) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class Recorder final : public runtime::ResourceEventHandler {
 public:
  explicit Recorder(std::shared_ptr<Recording> rec, std::function<void()> before_each = {})
      : rec_(std::move(rec)), before_each_(std::move(before_each)) {}
  void OnAdd(const kube::ObjectPtr& obj) override;
  void OnUpdate(const kube::ObjectPtr& old_obj, const kube::ObjectPtr& new_obj) override;
  void OnDelete(const kube::ObjectPtr& obj) override;

 private:
  std::shared_ptr<Recording> rec_;
  std::function<void()> before_each_;  // runs before each line is written (a test can block here)
};

}  // namespace mv::informertest
