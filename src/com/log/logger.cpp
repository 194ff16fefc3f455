#include "com/log/logger.h"

#include <mutex>
#include <optional>

#include "com/log/log.h"

namespace mv::log {

struct Logger::Scope {
  std::string name;
  std::vector<Field> values;
};

// Where one call goes: the sink and what the loggers along the way added.
struct Logger::Target {
  std::shared_ptr<Sink> sink;
  std::string_view name;
  std::span<const Field> context;
  int verbosity = 0;
  // Storage for a delegating logger, whose name and context join the backend's.
  std::string joined_name;
  std::vector<Field> joined_context;
};

namespace {

// The installed backend, behind a mutex rather than in an atomic shared_ptr:
// libstdc++ 12 guards that with a bit of the pointer itself, which races
// under ThreadSanitizer's eyes (and is no faster for a copy per entry).
class BackendSlot {
 public:
  std::shared_ptr<const Logger> Load() const {
    std::lock_guard lock(mu_);
    return backend_;
  }
  void Store(std::shared_ptr<const Logger> backend) {
    {
      std::lock_guard lock(mu_);
      backend_.swap(backend);
    }
    // The old backend (and maybe its sink) goes here, outside the lock.
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Logger> backend_;
};

// Leaked on purpose: loggers may be used by static destructors of other
// translation units, after this one's would have run.
BackendSlot& Backend() {
  static auto* backend = new BackendSlot();
  return *backend;
}

}  // namespace

// The helpers on the write path have external linkage so that their frames
// are named, which is how a stack trace recognises and skips them.
namespace detail {

struct Fault {
  std::string_view message;
  Field field;
};

// Pairs `kvs` into fields; the first fault stops the pairing and is returned.
std::optional<Fault> ToFields(std::span<const Value> kvs, std::vector<Field>& out) {
  out.reserve(out.size() + kvs.size() / 2);
  for (size_t i = 0; i < kvs.size(); i += 2) {
    if (i + 1 == kvs.size()) {
      return Fault{"odd number of arguments passed as key-value pairs for logging", {"ignored key", kvs[i]}};
    }
    const std::string* key = kvs[i].AsString();
    if (key == nullptr) {
      return Fault{"non-string key argument passed to logging, ignoring all later arguments",
                   {"invalid key", kvs[i]}};
    }
    out.push_back(Field{*key, kvs[i + 1]});
  }
  return std::nullopt;
}

void WriteFault(Sink& sink, std::string_view name, std::span<const Field> context, const Fault& fault) {
  if (!sink.Enabled(kDPanicLevel)) return;
  sink.Write(Entry{.level = kDPanicLevel,
                   .logger = name,
                   .message = fault.message,
                   .context = context,
                   .fields = std::span<const Field>(&fault.field, 1)});
}

}  // namespace detail

using detail::ToFields;
using detail::WriteFault;

Logger::Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

Logger Logger::WithName(std::string_view name) const {
  if (name.empty()) return *this;
  auto scope = std::make_shared<Scope>(scope_ ? *scope_ : Scope{});
  if (!scope->name.empty()) scope->name += '.';
  scope->name += name;
  Logger l = *this;
  l.scope_ = std::move(scope);
  return l;
}

Logger Logger::WithValueList(std::span<const Value> kvs) const {
  if (kvs.empty()) return *this;
  std::vector<Field> added;
  if (auto fault = ToFields(kvs, added)) {
    if (Target t = Resolve(); t.sink) WriteFault(*t.sink, t.name, t.context, *fault);
  }
  auto scope = std::make_shared<Scope>(scope_ ? *scope_ : Scope{});
  scope->values.insert(scope->values.end(), std::make_move_iterator(added.begin()),
                       std::make_move_iterator(added.end()));
  Logger l = *this;
  l.scope_ = std::move(scope);
  return l;
}

Logger Logger::V(int level) const {
  Logger l = *this;
  if (level > 0) l.verbosity_ += level;
  return l;
}

std::string_view Logger::Name() const { return scope_ ? std::string_view(scope_->name) : std::string_view(); }

Logger::Target Logger::Resolve() const {
  Target t;
  if (!delegating_) {
    t.sink = sink_;
    t.name = Name();
    if (scope_) t.context = scope_->values;
    t.verbosity = verbosity_;
    return t;
  }
  const std::shared_ptr<const Logger> backend = Backend().Load();
  if (!backend || !backend->sink_) return t;
  t.sink = backend->sink_;
  t.verbosity = backend->verbosity_ + verbosity_;
  const std::string_view outer = backend->Name(), inner = Name();
  if (outer.empty() || inner.empty()) {
    t.name = outer.empty() ? inner : outer;
  } else {
    t.joined_name.reserve(outer.size() + 1 + inner.size());
    t.joined_name.append(outer).append(".").append(inner);
    t.name = t.joined_name;
  }
  const std::span<const Field> outer_values = backend->scope_ ? std::span<const Field>(backend->scope_->values)
                                                              : std::span<const Field>();
  const std::span<const Field> inner_values = scope_ ? std::span<const Field>(scope_->values)
                                                     : std::span<const Field>();
  if (outer_values.empty() || inner_values.empty()) {
    t.context = outer_values.empty() ? inner_values : outer_values;
  } else {
    t.joined_context.assign(outer_values.begin(), outer_values.end());
    t.joined_context.insert(t.joined_context.end(), inner_values.begin(), inner_values.end());
    t.context = t.joined_context;
  }
  return t;
}

bool Logger::Enabled() const {
  if (!delegating_) return sink_ && sink_->Enabled(-verbosity_);
  const std::shared_ptr<const Logger> backend = Backend().Load();
  return backend && backend->sink_ && backend->sink_->Enabled(-(backend->verbosity_ + verbosity_));
}

void Logger::Emit(const mv::Error* err, std::string_view msg, std::span<const Value> kvs, bool stacktrace,
                  bool warn) const {
  Target t = Resolve();
  if (!t.sink) return;
  // Info entries take the resolved verbosity, which includes the backend's.
  const int level = err != nullptr ? kErrorLevel : warn ? kWarnLevel : -t.verbosity;
  if (!t.sink->Enabled(level)) return;
  std::vector<Field> fields;
  if (auto fault = ToFields(kvs, fields)) WriteFault(*t.sink, t.name, t.context, *fault);
  t.sink->Write(Entry{.level = level,
                      .logger = t.name,
                      .message = msg,
                      .context = t.context,
                      .fields = fields,
                      .error = err,
                      .stacktrace = stacktrace});
}

void SetLogger(Logger backend) {
  if (backend.delegating_) return;
  Backend().Store(std::make_shared<const Logger>(std::move(backend)));
}

}  // namespace mv::log
