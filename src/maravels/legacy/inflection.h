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

namespace mv::maravels::legacy {

// The lower-case plural of `kind`; "" for "".
std::string Pluralize(std::string_view kind);

}  // namespace mv::maravels::legacy
