// Pluralize gives the English plural of a kind name in lower case, the form
// a cluster role names resources by: "NetworkPolicy" -> "networkpolicies",
// "Ingress" -> "ingresses", "HTTPProxy" -> "httpproxies", "Endpoints" stays
// "endpoints". The instance controllers' allow-list check compares it with
// the resources of the driver's cluster role.
//
// English inflection rules: irregular nouns (person, man, child, ...) and
// uncountable ones (series, species, ...) first, then the suffix rules (-y
// after a consonant, -s/-x/-ch/-sh/-ss, -f/-fe, -is, -um, -ix/-ex, ...),
// the last word of a compound counting. A pure function; any thread.
#pragma once

#include <string>
#include <string_view>

#include "apis/meta/group_version.h"
#include "kube/builtin/rbac.h"

namespace mv::maravels::legacy {

// The lower-case plural of `kind`; "" for "".
std::string Pluralize(std::string_view kind);

// Whether a rule of `role` lists, among its API groups, "*" or the kind's
// group and, among its resources, "*" or the kind's plural; verbs, names and
// versions play no part. The allow-list of the instance controllers.
bool RoleAllowsKind(const kube::builtin::ClusterRole& role, const meta::GroupVersionKind& gvk);

}  // namespace mv::maravels::legacy
