#include "rde/adapter/shape/holder_records.h"

#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/errors.h"
#include "com/strconv.h"
#include "kube/builtin/core.h"

namespace mv::rde::adapter::shape {

namespace {

using kube::builtin::ConfigMap;
using kube::builtin::ConfigMapList;

constexpr std::string_view kLabelTable = "tzl-mv/holders";
constexpr std::string_view kLabelCreatedBy = "app.kubernetes.io/created-by";
// Below the API server's limit of an object, with room for its metadata.
constexpr size_t kMaxDataBytes = 900 * 1024;
constexpr int kWriteTries = 4;

uint64_t KeyHash(const HolderKey& key) { return com::Fnv1a64(key.space + "\n" + key.name); }

std::string EntryName(const HolderKey& key) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(KeyHash(key)));
  return text;
}

std::string EntryValue(const HolderKey& key, const std::string& id) {
  return nlohmann::json{{"holder", id}, {"space", key.space}, {"name", key.name}}.dump();
}

// The record an entry holds; none for a value this code did not write.
std::optional<std::pair<HolderKey, std::string>> ParseEntry(const std::string& value) {
  const nlohmann::json j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_object() || !j.contains("holder") || !j["holder"].is_string() || !j.contains("name") ||
      !j["name"].is_string() || !j.contains("space") || !j["space"].is_string()) {
    return std::nullopt;
  }
  return std::make_pair(HolderKey{j["space"].get<std::string>(), j["name"].get<std::string>()},
                        j["holder"].get<std::string>());
}

size_t DataBytes(const ConfigMap& cm) {
  size_t n = 0;
  for (const auto& [k, v] : cm.data) n += k.size() + v.size();
  return n;
}

}  // namespace

void HolderRecords::Bind(runtime::Cache& cache, runtime::Client& live) {
  live_.store(&live);
  cache_.store(&cache);
}

std::string HolderRecords::ObjectName(std::string_view table, const HolderKey& key) {
  char shard[3];
  std::snprintf(shard, sizeof shard, "%x", static_cast<unsigned>(KeyHash(key) % kShards));
  // Object names are lower case; the tables are the kinds' names.
  return "tzl-mv-holders-" + com::ToLower(table) + "-" + shard;
}

Result<void> HolderRecords::WaitSynced(const Context& ctx) {
  if (synced_.load()) return {};
  runtime::Cache* cache = cache_.load();
  if (cache == nullptr) return Err("the holder records cannot be read yet");
  auto informer = cache->GetInformer(ctx, ConfigMap{});
  if (!informer) return Err(Wrap(informer.error(), "failed to read the holder records"));
  while (!(*informer)->HasSynced()) {
    if (ctx.Done()) return Err(ctx.Err().value_or(Error::New("context ended")));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  synced_.store(true);
  return {};
}

Result<Holders> HolderRecords::Read(const Context& ctx, std::string_view table) {
  if (auto r = WaitSynced(ctx); !r) return Err(r.error());
  ConfigMapList list;
  runtime::ListOptions opts{.namespace_ = namespace_, .labels = {{std::string(kLabelTable), std::string(table)}}};
  if (auto r = cache_.load()->List(ctx, list, opts); !r) {
    return Err(Wrap(r.error(), "failed to read the holder records"));
  }
  Holders out;
  for (const ConfigMap& cm : list.items.value_or(std::vector<ConfigMap>{})) {
    for (const auto& [entry, value] : cm.data) {
      auto rec = ParseEntry(value);
      if (rec && EntryName(rec->first) == entry) out.emplace(std::move(rec->first), std::move(rec->second));
    }
  }
  return out;
}

HolderStore::Claimed HolderRecords::Claim(const Context& ctx, std::string_view table, const Holders& wanted) {
  Claimed out;
  if (wanted.empty()) return out;
  std::map<std::string, Holders> by_object;
  for (const auto& [key, id] : wanted) by_object[ObjectName(table, key)].emplace(key, id);
  std::lock_guard l(write_mu_);
  for (const auto& [name, part] : by_object) {
    Claimed c = ClaimIn(ctx, table, name, part);
    out.holders.merge(c.holders);
    for (auto& f : c.failed) out.failed.push_back(std::move(f));
  }
  return out;
}

HolderStore::Claimed HolderRecords::ClaimIn(const Context& ctx, std::string_view table, const std::string& name,
                                            const Holders& wanted) {
  Claimed out;
  auto fail_all = [&](const Error& e) {
    for (const auto& [key, id] : wanted) out.failed.emplace_back(key, e);
    return out;
  };
  runtime::Cache* cache = cache_.load();
  runtime::Client* live = live_.load();
  if (cache == nullptr || live == nullptr) return fail_all(Error::New("the holder records cannot be written yet"));
  const runtime::ObjectKey at{namespace_, name};
  Error last = Error::New("the holder records of " + std::string(table) + " kept changing");
  for (int attempt = 0; attempt < kWriteTries; ++attempt) {
    ConfigMap cm;
    // The cache first: most writes add to what it holds. After a lost race
    // the object is read live, as the winner left it.
    Result<void> got = attempt == 0 ? cache->Get(ctx, at, cm) : live->Get(ctx, at, cm);
    const bool absent = !got && IsNotFound(got.error());
    if (!got && !absent) return fail_all(Wrap(got.error(), "failed to read the holder records"));
    Holders now;
    bool changed = false;
    for (const auto& [key, id] : wanted) {
      const std::string entry = EntryName(key);
      if (auto it = cm.data.find(entry); it != cm.data.end()) {
        auto rec = ParseEntry(it->second);
        if (rec && rec->first == key) {
          now.emplace(key, rec->second);
        } else {
          // Another key of the same hash: never taken over.
          out.failed.emplace_back(key, Error::New("the holder record of " + key.String() + " is taken by another key"));
        }
        continue;
      }
      cm.data[entry] = EntryValue(key, id);
      now.emplace(key, id);
      changed = true;
    }
    if (!changed) {
      out.holders = std::move(now);
      return out;
    }
    if (DataBytes(cm) > kMaxDataBytes) {
      out.failed.clear();
      return fail_all(Error::New("the holder records of " + std::string(table) + " are full"));
    }
    Result<void> wrote;
    if (absent) {
      cm.metadata = {};
      cm.metadata.namespace_ = namespace_;
      cm.metadata.name = name;
      cm.metadata.labels = {{std::string(kLabelTable), std::string(table)}, {std::string(kLabelCreatedBy), "tzl-mv"}};
      wrote = live->Create(ctx, cm);
    } else {
      // Under the read's resourceVersion: a write in between is a conflict.
      wrote = live->Update(ctx, cm);
    }
    if (wrote) {
      out.holders = std::move(now);
      return out;
    }
    if (!IsAlreadyExists(wrote.error()) && !IsConflict(wrote.error()) && !(attempt == 0 && IsNotFound(wrote.error()))) {
      out.failed.clear();
      return fail_all(Wrap(wrote.error(), "failed to write the holder records"));
    }
    last = wrote.error();
    out.failed.clear();
  }
  return fail_all(Wrap(last, "failed to write the holder records"));
}

Result<void> HolderRecords::Release(const Context& ctx, std::string_view table, const std::string& id,
                                    const HolderKey* only) {
  if (auto r = WaitSynced(ctx); !r) return Err(r.error());
  runtime::Cache* cache = cache_.load();
  runtime::Client* live = live_.load();
  std::set<std::string> names;
  if (only != nullptr) {
    names.insert(ObjectName(table, *only));
  } else {
    ConfigMapList list;
    runtime::ListOptions opts{.namespace_ = namespace_, .labels = {{std::string(kLabelTable), std::string(table)}}};
    if (auto r = cache->List(ctx, list, opts); !r) return Err(Wrap(r.error(), "failed to read the holder records"));
    for (const ConfigMap& cm : list.items.value_or(std::vector<ConfigMap>{})) {
      for (const auto& [entry, value] : cm.data) {
        if (auto rec = ParseEntry(value); rec && rec->second == id) names.insert(cm.metadata.name);
      }
    }
  }
  std::lock_guard l(write_mu_);
  for (const std::string& name : names) {
    bool done = false;
    for (int attempt = 0; attempt < kWriteTries && !done; ++attempt) {
      ConfigMap cm;
      Result<void> got = attempt == 0 ? cache->Get(ctx, {namespace_, name}, cm) : live->Get(ctx, {namespace_, name}, cm);
      if (!got && !IsNotFound(got.error())) return Err(Wrap(got.error(), "failed to read the holder records"));
      const size_t before = cm.data.size();
      std::erase_if(cm.data, [&](const auto& e) {
        auto rec = ParseEntry(e.second);
        return rec && rec->second == id && (only == nullptr || rec->first == *only);
      });
      if (cm.data.size() == before) {
        // Nothing of `id`: believed of a live read only, since the cache
        // may lag a record written just now.
        done = attempt > 0;
        continue;
      }
      auto wrote = live->Update(ctx, cm);
      if (wrote) {
        done = true;
      } else if (!IsConflict(wrote.error()) && !IsNotFound(wrote.error())) {
        return Err(Wrap(wrote.error(), "failed to write the holder records"));
      }
    }
    if (!done) return Err("failed to write the holder records: " + name + " kept changing");
  }
  return {};
}

}  // namespace mv::rde::adapter::shape
