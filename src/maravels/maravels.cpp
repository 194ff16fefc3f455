/*
 * Fills and queries one registry shared by the whole process. Register picks a single driver
 * family by role and adds its drivers; the lookups then go to that same registry. Get returns the
 * common contract, while the two family lookups narrow it and give nullptr for a driver of the
 * other family.
 */
#include "maravels/maravels.h"

#include "maravels/bxr/bexarhub/bexarhub.h"
#include "maravels/bxr/mysql/mysql.h"
#include "maravels/bxr/postgres/postgres.h"
#include "maravels/legacy/confluentplatform/confluentplatform.h"
#include "maravels/legacy/mongodb/mongodb.h"
#include "maravels/legacy/mongodbcommunity/mongodbcommunity.h"
#include "maravels/legacy/mysql/mysql.h"
#include "maravels/legacy/postgres/postgres.h"
#include "maravels/legacy/quolm/quolm.h"

namespace mv::maravels {

core::Registry& Default() {
  // Built on the first call, so no caller can reach the registry before it is constructed.
  static core::Registry reg;
  return reg;
}

Result<void> Register(runtime::Client& client, const core::Config& config) {
  // The return inside this branch keeps the tenant drivers out, so GetLegacy finds none of them in
  // this role.
  if (config.provider) {
    // In this order: Bexar Hub, BXR Postgres, BXR MySQL.
    Default().Add(bxr::bexarhub::New(client, config));
    Default().Add(bxr::postgres::New(client));
    Default().Add(bxr::mysql::New(client));
    return {};
  }
  // Tenant role, in this order: Quolm, Postgres, MySQL, MongoDB Community,
  // MongoDB, Confluent Platform.
  Default().Add(legacy::quolm::New(client, config));
  Default().Add(legacy::postgres::New(client, config));
  Default().Add(legacy::mysql::New(client, config));
  Default().Add(legacy::mongodbcommunity::New(client, config));
  Default().Add(legacy::mongodb::New(client, config));
  Default().Add(legacy::confluentplatform::New(client, config));
  return {};
}

const core::Solution* Get(std::string_view type) { return Default().Get(type); }

const legacy::Solution* GetLegacy(std::string_view type) { return legacy::Find(Default(), type); }

const bxr::Solution* GetDSM(std::string_view type) { return bxr::Find(Default(), type); }

std::vector<const core::Solution*> List() { return Default().List(); }

}  // namespace mv::maravels
