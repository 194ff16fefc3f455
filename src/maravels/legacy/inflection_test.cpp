/*
 * Runs Pluralize over a table of kind names with the plurals expected for them, covering the
 * suffix rules, the whole-word tables and the empty name.
 */
#include "maravels/legacy/inflection.h"

#include <gtest/gtest.h>

namespace mv::maravels::legacy {
namespace {

TEST(Pluralize, KindNames) {
  struct Case {
    std::string_view kind;
    std::string_view plural;
  };
  // "Human" ends in "man" yet takes a plain s, which shows that the irregular nouns match whole
  // words, while "SalesPerson" shows that the last camel-case word is enough.
  const Case cases[] = {
      // Suffix rules as kind names meet them.
      {"NetworkPolicy", "networkpolicies"},
      {"Ingress", "ingresses"},
      {"HTTPProxy", "httpproxies"},
      {"ConfigMap", "configmaps"},
      {"Secret", "secrets"},
      {"StorageClass", "storageclasses"},
      {"Gateway", "gateways"},
      {"MySQL", "mysqls"},
      {"Postgres", "postgres"},
      {"Endpoints", "endpoints"},
      {"Status", "statuses"},
      {"Prometheus", "prometheuses"},
      {"ResourceQuota", "resourcequotas"},
      {"Box", "boxes"},
      {"Batch", "batches"},
      {"Mesh", "meshes"},
      {"Shelf", "shelves"},
      {"Knife", "knives"},
      {"Analysis", "analyses"},
      {"Index", "indices"},
      {"Quiz", "quizzes"},
      // Irregular and uncountable last words; the rest of the name stays.
      {"Person", "people"},
      {"SalesPerson", "salespeople"},
      {"Man", "men"},
      {"Human", "humans"},
      {"Child", "children"},
      {"Mouse", "mice"},
      {"Series", "series"},
      {"DataSeries", "dataseries"},
      {"Sheep", "sheep"},
      {"", ""},
  };
  // A wrong plural does not stop the loop, and the kind is printed to tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(Pluralize(c.kind), c.plural) << c.kind;
}

}  // namespace
}  // namespace mv::maravels::legacy
