/*
 * Keeps writes to the holder records from reaching the wrapped store while this process does not
 * lead. The four overrides ask Leads anew on every call, so a change of leadership takes effect at
 * the next one. A refusal is an Error carrying the file's own Standby payload, and
 * IsStandbyRefusal knows it by that type, so the message text may change freely.
 */
#include "rde/adapter/shape/leadership.h"

namespace mv::rde::adapter::shape {

namespace {

struct Standby {};

}  // namespace

Error StandbyRefusal() {
  return Error::WithPayload("this process stands by: the leader writes the records", Standby{});
}

bool IsStandbyRefusal(const Error& err) { return err.As<Standby>() != nullptr; }

HolderStore::Claimed LeaderOnlyStore::Claim(const Context& ctx, std::string_view table, const Holders& wanted) {
  if (Leads(leadership_)) return store_->Claim(ctx, table, wanted);
  Claimed out;
  // Each wanted key gets its own failure: two keys give two entries in failed, and an empty
  // request gives an empty result.
  for (const auto& [key, id] : wanted) out.failed.emplace_back(key, StandbyRefusal());
  return out;
}

Result<bool> LeaderOnlyStore::Release(const Context& ctx, std::string_view table, const std::string& id,
                                      const HolderKey* only) {
  if (!Leads(leadership_)) return Err(StandbyRefusal());
  return store_->Release(ctx, table, id, only);
}

Result<std::string> LeaderOnlyStore::Hand(const Context& ctx, std::string_view table, const HolderKey& key,
                                          const std::string& from, const std::string& to) {
  if (!Leads(leadership_)) return Err(StandbyRefusal());
  return store_->Hand(ctx, table, key, from, to);
}

Result<size_t> LeaderOnlyStore::MoveEarlierForm(const Context& ctx, std::string_view table) {
  if (!Leads(leadership_)) return Err(StandbyRefusal());
  return store_->MoveEarlierForm(ctx, table);
}

}  // namespace mv::rde::adapter::shape
