#include "rde/adapter/shape/holder_records.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "client/errors.h"
#include "com/strconv.h"
#include "kube/builtin/core.h"

namespace mv::rde::adapter::shape {

namespace {

using kube::builtin::ConfigMap;
using kube::builtin::ConfigMapList;

constexpr std::string_view kPrefix = "tzl-mv-holder-";
constexpr std::string_view kLabelTable = "tzl-mv/holder-table";
constexpr std::string_view kLabelCreatedBy = "app.kubernetes.io/created-by";
constexpr int kWriteTries = 4;

// The earlier form: a table's records as entries of kLegacyShards
// ConfigMaps, each entry named by an FNV-1a hash of its key.
constexpr std::string_view kLegacyLabelTable = "tzl-mv/holders";
constexpr uint64_t kLegacyShards = 16;

std::string Hex(const unsigned char* bytes, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

// A record's object takes the digest of its table and key, each part
// length-prefixed so that no two keys share a text.
std::string Digest(std::string_view table, const HolderKey& key) {
  std::string text;
  for (std::string_view part : {table, std::string_view(key.space), std::string_view(key.name)}) {
    text += std::to_string(part.size()) + ":" + std::string(part);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  return Hex(digest, n);
}

struct Record {
  std::string table;
  HolderKey key;
  std::string holder;
};

std::optional<Record> ParseRecord(const ConfigMap& cm) {
  auto field = [&](const char* k) -> const std::string* {
    auto it = cm.data.find(k);
    return it == cm.data.end() ? nullptr : &it->second;
  };
  const std::string *table = field("table"), *space = field("space"), *name = field("name"), *holder = field("holder");
  if (table == nullptr || space == nullptr || name == nullptr || holder == nullptr || holder->empty()) {
    return std::nullopt;
  }
  Record r{*table, {*space, *name}, *holder};
  // An object of another name is none this code wrote for the key.
  if (cm.metadata.name != HolderRecords::ObjectName(r.table, r.key)) return std::nullopt;
  return r;
}

// The holder `cm` records for `key` of `table`: nullopt for a record of
// another key, which is never taken over.
Result<std::string> HolderIn(const ConfigMap& cm, std::string_view table, const HolderKey& key) {
  auto rec = ParseRecord(cm);
  if (!rec || rec->table != table || rec->key != key) {
    return Err("the holder record of " + key.String() + " is taken by another key");
  }
  return rec->holder;
}

std::string LegacyEntryName(const HolderKey& key) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(com::Fnv1a64(key.space + "\n" + key.name)));
  return text;
}

std::string LegacyObjectName(std::string_view table, const HolderKey& key) {
  char shard[3];
  std::snprintf(shard, sizeof shard, "%x",
                static_cast<unsigned>(com::Fnv1a64(key.space + "\n" + key.name) % kLegacyShards));
  return "tzl-mv-holders-" + com::ToLower(table) + "-" + shard;
}

std::optional<std::pair<HolderKey, std::string>> ParseLegacyEntry(const std::string& value) {
  const nlohmann::json j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_object() || !j.contains("holder") || !j["holder"].is_string() || !j.contains("name") ||
      !j["name"].is_string() || !j.contains("space") || !j["space"].is_string()) {
    return std::nullopt;
  }
  return std::make_pair(HolderKey{j["space"].get<std::string>(), j["name"].get<std::string>()},
                        j["holder"].get<std::string>());
}

runtime::ListOptions ByTable(const std::string& ns, std::string_view label, std::string_view table) {
  return {.namespace_ = ns, .labels = {{std::string(label), std::string(table)}}};
}

}  // namespace

void HolderRecords::Bind(runtime::Cache& cache, runtime::Client& live) {
  live_.store(&live);
  cache_.store(&cache);
}

std::string HolderRecords::ObjectName(std::string_view table, const HolderKey& key) {
  return std::string(kPrefix) + Digest(table, key);
}

Result<void> HolderRecords::WaitSynced(const Context& ctx) {
  if (synced_.load()) return {};
  runtime::Cache* cache = cache_.load();
  if (cache == nullptr || live_.load() == nullptr) return Err("the holder records cannot be read yet");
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
  if (table.empty()) return Err("the holder records need a table");
  if (auto r = WaitSynced(ctx); !r) return Err(r.error());
  Holders out;
  ConfigMapList list;
  if (auto r = cache_.load()->List(ctx, list, ByTable(namespace_, kLabelTable, table)); !r) {
    return Err(Wrap(r.error(), "failed to read the holder records"));
  }
  for (const ConfigMap& cm : list.items.value_or(std::vector<ConfigMap>{})) {
    if (auto rec = ParseRecord(cm); rec && rec->table == table) out.emplace(std::move(rec->key), std::move(rec->holder));
  }
  ConfigMapList legacy;
  if (auto r = cache_.load()->List(ctx, legacy, ByTable(namespace_, kLegacyLabelTable, table)); !r) {
    return Err(Wrap(r.error(), "failed to read the holder records"));
  }
  for (const ConfigMap& cm : legacy.items.value_or(std::vector<ConfigMap>{})) {
    for (const auto& [entry, value] : cm.data) {
      auto rec = ParseLegacyEntry(value);
      if (rec && LegacyEntryName(rec->first) == entry) out.emplace(std::move(rec->first), std::move(rec->second));
    }
  }
  return out;
}

Result<std::string> HolderRecords::LegacyHolder(const Context& ctx, std::string_view table, const HolderKey& key) {
  ConfigMap cm;
  if (auto r = cache_.load()->Get(ctx, {namespace_, LegacyObjectName(table, key)}, cm); !r) {
    if (IsNotFound(r.error())) return std::string();
    return Err(Wrap(r.error(), "failed to read the holder records"));
  }
  auto it = cm.data.find(LegacyEntryName(key));
  if (it == cm.data.end()) return std::string();
  auto rec = ParseLegacyEntry(it->second);
  if (!rec || rec->first != key) return std::string();
  return rec->second;
}

HolderStore::Claimed HolderRecords::Claim(const Context& ctx, std::string_view table, const Holders& wanted) {
  Claimed out;
  for (const auto& [key, id] : wanted) {
    auto holder = ClaimOne(ctx, table, key, id);
    if (holder) out.holders.emplace(key, std::move(*holder));
    else out.failed.emplace_back(key, holder.error());
  }
  return out;
}

Result<std::string> HolderRecords::ClaimOne(const Context& ctx, std::string_view table, const HolderKey& key,
                                            const std::string& id) {
  if (table.empty()) return Err("the holder records need a table");
  if (auto r = WaitSynced(ctx); !r) return Err(r.error());
  auto legacy = LegacyHolder(ctx, table, key);
  if (!legacy) return Err(legacy.error());
  if (!legacy->empty()) return *legacy;
  const std::string name = ObjectName(table, key);
  ConfigMap cached;
  if (auto got = cache_.load()->Get(ctx, {namespace_, name}, cached); got) {
    return HolderIn(cached, table, key);
  } else if (!IsNotFound(got.error())) {
    return Err(Wrap(got.error(), "failed to read the holder records"));
  }
  return CreateRecord(ctx, table, key, id);
}

Result<std::string> HolderRecords::CreateRecord(const Context& ctx, std::string_view table, const HolderKey& key,
                                                const std::string& id) {
  const std::string name = ObjectName(table, key);
  runtime::Client* live = live_.load();
  Error last = Error::New("the holder record of " + key.String() + " kept changing");
  for (int attempt = 0; attempt < kWriteTries; ++attempt) {
    ConfigMap cm;
    cm.metadata.namespace_ = namespace_;
    cm.metadata.name = name;
    cm.metadata.labels = {{std::string(kLabelTable), std::string(table)}, {std::string(kLabelCreatedBy), "tzl-mv"}};
    cm.data = {{"table", std::string(table)}, {"space", key.space}, {"name", key.name}, {"holder", id}};
    auto created = live->Create(ctx, cm);
    if (created) return id;
    if (!IsAlreadyExists(created.error())) return Err(Wrap(created.error(), "failed to write the holder records"));
    // Another writer won the key: its record, as it left it.
    ConfigMap theirs;
    auto got = live->Get(ctx, {namespace_, name}, theirs);
    if (got) return HolderIn(theirs, table, key);
    if (!IsNotFound(got.error())) return Err(Wrap(got.error(), "failed to read the holder records"));
    last = got.error();  // released in between: try again
  }
  return Err(Wrap(last, "failed to write the holder records"));
}

Result<void> HolderRecords::DeleteIfHeld(const Context& ctx, const std::string& name, const std::string& id) {
  runtime::Client* live = live_.load();
  for (int attempt = 0; attempt < kWriteTries; ++attempt) {
    ConfigMap cm;
    // Live: the cache may lag a record written just now.
    if (auto got = live->Get(ctx, {namespace_, name}, cm); !got) {
      if (IsNotFound(got.error())) return {};
      return Err(Wrap(got.error(), "failed to read the holder records"));
    }
    auto rec = ParseRecord(cm);
    if (!rec || rec->holder != id) return {};
    runtime::DeleteOptions opts;
    opts.preconditions.uid = cm.metadata.uid;
    opts.preconditions.resource_version = cm.metadata.resource_version;
    auto deleted = live->Delete(ctx, cm, opts);
    if (deleted || IsNotFound(deleted.error())) return {};
    if (!IsConflict(deleted.error())) return Err(Wrap(deleted.error(), "failed to write the holder records"));
  }
  return Err("failed to write the holder records: " + name + " kept changing");
}

Result<void> HolderRecords::Release(const Context& ctx, std::string_view table, const std::string& id,
                                    const HolderKey* only) {
  if (table.empty()) return Err("the holder records need a table");
  if (auto r = WaitSynced(ctx); !r) return Err(r.error());
  if (only != nullptr) {
    if (auto r = DeleteIfHeld(ctx, ObjectName(table, *only), id); !r) return r;
    return ReleaseLegacy(ctx, table, id, only);
  }
  auto names_of = [&](runtime::Reader& from) -> Result<std::vector<std::string>> {
    ConfigMapList list;
    if (auto r = from.List(ctx, list, ByTable(namespace_, kLabelTable, table)); !r) {
      return Err(Wrap(r.error(), "failed to read the holder records"));
    }
    std::vector<std::string> names;
    for (const ConfigMap& cm : list.items.value_or(std::vector<ConfigMap>{})) {
      if (auto rec = ParseRecord(cm); rec && rec->table == table && rec->holder == id) {
        names.push_back(cm.metadata.name);
      }
    }
    return names;
  };
  auto names = names_of(*cache_.load());
  if (!names) return Err(names.error());
  // None cached: a record written a moment ago may not have reached the
  // cache yet.
  if (names->empty()) names = names_of(*live_.load());
  if (!names) return Err(names.error());
  for (const std::string& name : *names) {
    if (auto r = DeleteIfHeld(ctx, name, id); !r) return r;
  }
  return ReleaseLegacy(ctx, table, id, nullptr);
}

Result<void> HolderRecords::ReleaseLegacy(const Context& ctx, std::string_view table, const std::string& id,
                                          const HolderKey* only) {
  runtime::Cache* cache = cache_.load();
  runtime::Client* live = live_.load();
  ConfigMapList list;
  if (auto r = cache->List(ctx, list, ByTable(namespace_, kLegacyLabelTable, table)); !r) {
    return Err(Wrap(r.error(), "failed to read the holder records"));
  }
  auto held = [&](const auto& entry) {
    auto rec = ParseLegacyEntry(entry.second);
    return rec && rec->second == id && (only == nullptr || rec->first == *only);
  };
  for (const ConfigMap& cached : list.items.value_or(std::vector<ConfigMap>{})) {
    if (!std::ranges::any_of(cached.data, held)) continue;
    bool done = false;
    for (int attempt = 0; attempt < kWriteTries && !done; ++attempt) {
      ConfigMap cm = cached;
      if (attempt > 0) {
        if (auto got = live->Get(ctx, {namespace_, cached.metadata.name}, cm); !got) {
          if (IsNotFound(got.error())) break;
          return Err(Wrap(got.error(), "failed to read the holder records"));
        }
      }
      if (std::erase_if(cm.data, held) == 0) break;
      auto wrote = live->Update(ctx, cm);
      if (wrote) done = true;
      else if (IsNotFound(wrote.error())) break;
      else if (!IsConflict(wrote.error())) return Err(Wrap(wrote.error(), "failed to write the holder records"));
    }
  }
  return {};
}

Result<std::string> HolderRecords::Hand(const Context& ctx, std::string_view table, const HolderKey& key,
                                        const std::string& from, const std::string& to) {
  if (table.empty()) return Err("the holder records need a table");
  if (auto r = WaitSynced(ctx); !r) return Err(r.error());
  auto legacy = LegacyHolder(ctx, table, key);
  if (!legacy) return Err(legacy.error());
  if (!legacy->empty()) return *legacy;
  runtime::Client* live = live_.load();
  const std::string name = ObjectName(table, key);
  for (int attempt = 0; attempt < kWriteTries; ++attempt) {
    ConfigMap cm;
    if (auto got = live->Get(ctx, {namespace_, name}, cm); !got) {
      if (!IsNotFound(got.error())) return Err(Wrap(got.error(), "failed to read the holder records"));
      return CreateRecord(ctx, table, key, to);
    }
    auto holder = HolderIn(cm, table, key);
    if (!holder || *holder != from) return holder;
    cm.data["holder"] = to;
    // Under the read's resourceVersion: a write in between is a conflict.
    auto wrote = live->Update(ctx, cm);
    if (wrote) return to;
    if (!IsConflict(wrote.error()) && !IsNotFound(wrote.error())) {
      return Err(Wrap(wrote.error(), "failed to write the holder records"));
    }
  }
  return Err("failed to write the holder records: " + name + " kept changing");
}

}  // namespace mv::rde::adapter::shape
