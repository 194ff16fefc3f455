/*
 * Builds injected faults and picks the one that applies to a recorded request. On and Times modify
 * the fault and return it for chaining; TakeFault uses the first match in queue order, and an
 * empty method or prefix matches everything.
 */
#include "httpfake/fault.h"

#include <utility>

namespace mv::testing::httpfake {

Fault Fault::ServerError(int status) { return Fault{.server_error = status}; }

Fault Fault::NonJSON(int status) {
  return Fault{.reply = Reply{status, "<html><body>" + std::to_string(status) + " injected</body></html>", "text/html", {}}};
}

Fault Fault::ExpireTokens() { return Fault{.expire_tokens = true}; }

Fault Fault::Slow(std::chrono::milliseconds delay) { return Fault{.delay = delay}; }

Fault& Fault::On(std::string method_, std::string path_prefix_) {
  method = std::move(method_);
  path_prefix = std::move(path_prefix_);
  return *this;
}

Fault& Fault::Times(int n) {
  times = n;
  return *this;
}

bool Fault::Matches(const RecordedRequest& rec) const {
  return (method.empty() || method == rec.method) && rec.path.starts_with(path_prefix);
}

std::optional<Fault> TakeFault(std::deque<Fault>& faults, const RecordedRequest& rec) {
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->Matches(rec)) continue;
    Fault fault = *it;
    // Times of 2 serves two matches and is then erased; zero or less never runs out. The copy
    // above outlives the erase.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

}  // namespace mv::testing::httpfake
