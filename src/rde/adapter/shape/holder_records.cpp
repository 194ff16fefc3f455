#include "rde/adapter/shape/holder_records.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "client/errors.h"
#include "com/log/log.h"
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

const log::Logger logger = log::Log.WithName("holder-records");

// The earlier form: a table's records as entries of ConfigMaps labelled
// with the table, each entry named by an FNV-1a hash of its key.
constexpr std::string_view kLegacyLabelTable = "tzl-mv/holders";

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

std::optional<std::pair<HolderKey, std::string>> ParseLegacyEntry(const std::string& value) {
  const nlohmann::json j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_object() || !j.contains("holder") || !j["holder"].is_string() || !j.contains("name") ||
      !j["name"].is_string() || !j.contains("space") || !j["space"].is_string()) {
    return std::nullopt;
  }
  return std::make_pair(HolderKey{j["space"].get<std::string>(), j["name"].get<std::string>()},
                        j["holder"].get<std::string>());
}

// An earlier ConfigMap whose deletion began is moved: the move deletes
// one only once all of its entries are records.
bool BeingDeleted(const ConfigMap& cm) { return cm.metadata.deletion_timestamp.has_value(); }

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
  // Until the earlier form is moved (a standby moves nothing, a move may
  // have stopped half-way) its entries hold their keys; a record of the key
  // written already decides, as the move keeps it. The cache sees a move's
  // records before the deletion of their ConfigMap, so no key is ever
  // missing from what it reads. Once moved, the records alone decide: an
  // earlier ConfigMap left Terminating (another's finalizer) would hold the
  // keys of holders gone for good.
  if (IsMoved(table)) return out;
  ConfigMapList legacy;
  if (auto r = cache_.load()->List(ctx, legacy, ByTable(namespace_, kLegacyLabelTable, table)); !r) {
    return Err(Wrap(r.error(), "failed to read the holder records"));
  }
  for (const ConfigMap& cm : legacy.items.value_or(std::vector<ConfigMap>{})) {
    if (BeingDeleted(cm)) continue;
    for (const auto& [entry, value] : cm.data) {
      auto rec = ParseLegacyEntry(value);
      if (rec && LegacyEntryName(rec->first) == entry) out.emplace(std::move(rec->first), std::move(rec->second));
    }
  }
  return out;
}

std::shared_ptr<std::mutex> HolderRecords::MoveLock(std::string_view table) {
  std::lock_guard l(mu_);
  auto it = move_locks_.find(table);
  if (it == move_locks_.end()) it = move_locks_.emplace(std::string(table), std::make_shared<std::mutex>()).first;
  return it->second;
}

bool HolderRecords::IsMoved(std::string_view table) {
  std::lock_guard l(mu_);
  return moved_.contains(table);
}

Result<size_t> HolderRecords::MoveEarlierForm(const Context& ctx, std::string_view table) {
  if (table.empty()) return Err("the holder records need a table");
  if (IsMoved(table)) return 0;
  if (auto r = WaitSynced(ctx); !r) return Err(r.error());
  const std::shared_ptr<std::mutex> lock = MoveLock(table);
  std::lock_guard move(*lock);
  if (IsMoved(table)) return 0;
  // No process writes the earlier form any longer: what the synced cache
  // holds of it is all there is to move.
  ConfigMapList legacy;
  if (auto r = cache_.load()->List(ctx, legacy, ByTable(namespace_, kLegacyLabelTable, table)); !r) {
    return Err(Wrap(r.error(), "failed to read the holder records"));
  }
  std::vector<ConfigMap> shards = std::move(legacy.items).value_or(std::vector<ConfigMap>{});
  std::erase_if(shards, BeingDeleted);
  size_t entries = 0;
  for (const ConfigMap& cm : shards) entries += cm.data.size();
  // A long move is one a reader of the log can tell from a hang.
  if (entries > 0) logger.Info("Moving the earlier form of the holder records", "table", table, "entries", entries);
  size_t moved = 0;
  for (ConfigMap& cm : shards) {
    auto n = MoveShard(ctx, table, std::move(cm));
    if (!n) return Err(Wrap(n.error(), "failed to move the earlier form of the holder records"));
    moved += *n;
  }
  std::lock_guard l(mu_);
  moved_.emplace(table);
  return moved;
}

Result<size_t> HolderRecords::MoveShard(const Context& ctx, std::string_view table, ConfigMap cm) {
  runtime::Client* live = live_.load();
  for (int attempt = 0; attempt < kWriteTries; ++attempt) {
    size_t moved = 0;
    for (const auto& [entry, value] : cm.data) {
      // What Read never took as a record is nobody's to move.
      auto rec = ParseLegacyEntry(value);
      if (!rec || LegacyEntryName(rec->first) != entry) continue;
      // Created first, deleted after: a stop in between leaves both, which
      // read alike, and the next move ends it.
      if (auto holder = CreateRecord(ctx, table, rec->first, rec->second); !holder) return Err(holder.error());
      ++moved;
    }
    runtime::DeleteOptions opts;
    opts.preconditions.uid = cm.metadata.uid;
    opts.preconditions.resource_version = cm.metadata.resource_version;
    auto deleted = live->Delete(ctx, cm, opts);
    if (deleted || IsNotFound(deleted.error())) return moved;
    if (!IsConflict(deleted.error())) return Err(Wrap(deleted.error(), "failed to write the holder records"));
    // Changed since it was read: what it holds now is moved.
    ConfigMap now;
    if (auto got = live->Get(ctx, {namespace_, cm.metadata.name}, now); !got) {
      if (IsNotFound(got.error())) return moved;
      return Err(Wrap(got.error(), "failed to read the holder records"));
    }
    if (BeingDeleted(now)) return moved;
    cm = std::move(now);
  }
  return Err("failed to write the holder records: " + cm.metadata.name + " kept changing");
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
  if (auto m = MoveEarlierForm(ctx, table); !m) return Err(m.error());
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

Result<bool> HolderRecords::DeleteIfHeld(const Context& ctx, const std::string& name, const std::string& id) {
  runtime::Client* live = live_.load();
  for (int attempt = 0; attempt < kWriteTries; ++attempt) {
    ConfigMap cm;
    // Live: the cache may lag a record written just now.
    if (auto got = live->Get(ctx, {namespace_, name}, cm); !got) {
      if (IsNotFound(got.error())) return false;
      return Err(Wrap(got.error(), "failed to read the holder records"));
    }
    auto rec = ParseRecord(cm);
    if (!rec || rec->holder != id) return false;
    runtime::DeleteOptions opts;
    opts.preconditions.uid = cm.metadata.uid;
    opts.preconditions.resource_version = cm.metadata.resource_version;
    auto deleted = live->Delete(ctx, cm, opts);
    if (deleted) return true;
    if (IsNotFound(deleted.error())) return false;
    if (!IsConflict(deleted.error())) return Err(Wrap(deleted.error(), "failed to write the holder records"));
  }
  return Err("failed to write the holder records: " + name + " kept changing");
}

Result<bool> HolderRecords::Release(const Context& ctx, std::string_view table, const std::string& id,
                                    const HolderKey* only) {
  auto moved = MoveEarlierForm(ctx, table);
  if (!moved) return Err(moved.error());
  if (only != nullptr) return DeleteIfHeld(ctx, ObjectName(table, *only), id);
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
  // Just moved, or none cached: a record written a moment ago may not have
  // reached the cache yet.
  auto names = *moved > 0 ? names_of(*live_.load()) : names_of(*cache_.load());
  if (names && names->empty() && *moved == 0) names = names_of(*live_.load());
  if (!names) return Err(names.error());
  bool any = false;
  for (const std::string& name : *names) {
    auto r = DeleteIfHeld(ctx, name, id);
    if (!r) return r;
    any = any || *r;
  }
  return any;
}

Result<std::string> HolderRecords::Hand(const Context& ctx, std::string_view table, const HolderKey& key,
                                        const std::string& from, const std::string& to) {
  if (auto m = MoveEarlierForm(ctx, table); !m) return Err(m.error());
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
