// Fuzz target for the version and range parsers. Any input must give a value
// or an error, never a crash, and parsed values must keep the library's
// invariants; a broken invariant aborts so that the fuzzer keeps the input.
//
// Input: the whole text is parsed as a version and as a range; when it holds a
// newline, the text before it and the text after it are also parsed as two
// versions that are compared, and the second part as a range evaluated with the
// first.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "semver/range.h"
#include "semver/version.h"

namespace {

using mv::semver::Parse;
using mv::semver::ParseRange;
using mv::semver::Version;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "semver fuzz: invariant broken: %s\n", what);
  std::abort();
}

const Version* Probes() {
  static const Version kProbes[] = {
      Version{}, Version{1, 0, 0, {}, {}}, Version{1, 2, 3, {{"rc", 0, false}, {"1", 1, true}}, {}},
      Version{1, 2, 3, {}, {{"b", 0, false}}}, Version{UINT64_MAX, UINT64_MAX, UINT64_MAX, {}, {}},
  };
  return kProbes;
}
constexpr size_t kProbeCount = 5;

void CheckVersion(std::string_view text, const Version& v) {
  Check(v.String() == text, "a parsed version prints as its input");
  Check(v.Compare(v) == 0, "compare is reflexive");
  Check(v.Validate().has_value(), "a parsed version validates");
  auto again = Parse(v.String());
  Check(again.has_value() && again->Compare(v) == 0, "printing and parsing again gives an equal version");
  auto json = v.MarshalJSON();
  Check(json.has_value(), "a parsed version marshals");
  Version decoded;
  Check(decoded.UnmarshalJSON(*json).has_value() && decoded.Compare(v) == 0, "JSON round trip");
  Version scanned;
  Check(scanned.Scan(mv::semver::DBValue(std::string(text))).has_value() && scanned.Compare(v) == 0,
        "Scan reads what Parse reads");
  Version next = v;
  if (next.IncrementPatch()) Check(next.GT(v), "an increment ranks higher");
  next = v;
  if (next.IncrementMinor()) Check(next.GT(v) && next.Patch == 0, "an increment ranks higher");
  next = v;
  if (next.IncrementMajor()) Check(next.GT(v) && next.Minor == 0 && next.Patch == 0, "an increment ranks higher");
  for (size_t i = 0; i < kProbeCount; ++i) {
    const Version& p = Probes()[i];
    Check(v.Compare(p) == -p.Compare(v), "compare is antisymmetric");
  }
}

void CheckRange(const mv::semver::Range& r) {
  const mv::semver::Range both = r.AND(r), either = r.OR(r);
  for (size_t i = 0; i < kProbeCount; ++i) {
    const Version& p = Probes()[i];
    const bool holds = r(p);
    Check(r(p) == holds, "evaluation has no state");
    Check(both(p) == holds && either(p) == holds, "a range combined with itself means the same");
  }
}

void CheckFailure(const mv::Error& e) { Check(!e.Message().empty(), "every error has a message"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto v = Parse(text);
  if (v) {
    CheckVersion(text, *v);
  } else {
    CheckFailure(v.error());
    Version kept{1, 2, 3, {}, {}};
    Check(!kept.Scan(mv::semver::DBValue(std::string(text))) && kept.String() == "1.2.3",
          "a failed Scan keeps the version");
  }

  auto r = ParseRange(text);
  if (r) CheckRange(*r);
  else CheckFailure(r.error());
  if (v && r) (void)(*r)(*v);

  if (size_t nl = text.find('\n'); nl != std::string_view::npos) {
    auto a = Parse(text.substr(0, nl));
    auto b = Parse(text.substr(nl + 1));
    if (a && b) Check(a->Compare(*b) == -b->Compare(*a), "compare is antisymmetric");
    auto rb = ParseRange(text.substr(nl + 1));
    if (a && rb) (void)(*rb)(*a);
  }
  return 0;
}
