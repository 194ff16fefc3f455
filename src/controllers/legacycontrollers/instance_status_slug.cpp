// Dashboard title slugs, as Grafana addresses dashboards by them.
#include <string>
#include <string_view>

#include "com/base64.h"
#include "com/utf8.h"
#include "controllers/legacycontrollers/instance_status_steps.h"

namespace mv::controllers::legacycontrollers {

namespace {

// ASCII forms of U+00C0..U+00FF.
constexpr std::string_view kLatin1[64] = {
    "A", "A", "A", "A",  "A", "A", "AE", "C",  "E", "E", "E", "E", "I", "I", "I", "I",   // C0-CF
    "D", "N", "O", "O",  "O", "O", "O",  "x",  "O", "U", "U", "U", "U", "Y", "TH", "ss",  // D0-DF
    "a", "a", "a", "a",  "a", "a", "ae", "c",  "e", "e", "e", "e", "i", "i", "i", "i",   // E0-EF
    "d", "n", "o", "o",  "o", "o", "o",  "",   "o", "u", "u", "u", "u", "y", "th", "y",  // F0-FF
};

// U+0100..U+017F: runs of code points that share a base letter, upper and
// lower case alternating from the run's first code point.
struct LatinRun {
  char32_t first;
  char32_t last;
  std::string_view upper;
  std::string_view lower;
};
// A run ends where the upper/lower alternation breaks. U+0178 is a capital with no lower-case
// partner next to it, so it stands alone and the Z run starts afresh at U+0179. A run of one code
// point only reaches its upper form, as its offset is 0.
constexpr LatinRun kLatinExtendedA[] = {
    {0x100, 0x105, "A", "a"},   {0x106, 0x10D, "C", "c"},   {0x10E, 0x111, "D", "d"}, {0x112, 0x11B, "E", "e"},
    {0x11C, 0x123, "G", "g"},   {0x124, 0x127, "H", "h"},   {0x128, 0x131, "I", "i"}, {0x132, 0x133, "IJ", "ij"},
    {0x134, 0x135, "J", "j"},   {0x136, 0x137, "K", "k"},   {0x138, 0x138, "k", "k"}, {0x139, 0x142, "L", "l"},
    {0x143, 0x148, "N", "n"},   {0x149, 0x149, "n", "n"},   {0x14A, 0x14B, "NG", "ng"}, {0x14C, 0x151, "O", "o"},
    {0x152, 0x153, "OE", "oe"}, {0x154, 0x159, "R", "r"},   {0x15A, 0x161, "S", "s"}, {0x162, 0x167, "T", "t"},
    {0x168, 0x173, "U", "u"},   {0x174, 0x175, "W", "w"},   {0x176, 0x177, "Y", "y"}, {0x178, 0x178, "Y", "Y"},
    {0x179, 0x17E, "Z", "z"},   {0x17F, 0x17F, "s", "s"},
};

bool IsQuote(char32_t r) {
  return r == '\'' || r == '"' || (r >= 0x2018 && r <= 0x201F) || r == 0x2032 || r == 0x2033;
}

bool IsTypographicDash(char32_t r) { return (r >= 0x2010 && r <= 0x2015) || r == 0x2212; }

// The ASCII text a code point outside ASCII stands for; "-" (a word break)
// for those without a Latin letter form.
std::string_view Transliterate(char32_t r) {
  if (r >= 0xC0 && r <= 0xFF) {
    // The index runs from 0 to 63. The one empty entry, index 55 for U+00F7, becomes a word break.
    std::string_view s = kLatin1[r - 0xC0];
    return s.empty() ? std::string_view("-") : s;
  }
  for (const LatinRun& run : kLatinExtendedA) {
    if (r < run.first || r > run.last) continue;
    // Parity counts from the start of the run, not from the code point: U+017E in the run from
    // U+0179 has offset 5, which is odd, and gives "z".
    return (r - run.first) % 2 == 0 ? run.upper : run.lower;
  }
  return "-";
}

// Capitals are not accepted, so SlugifyTitle folds A-Z before it asks.
bool IsSlugChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string SlugifyTitle(std::string_view title) {
  std::string ascii;
  std::string_view rest = TrimSpace(title);
  while (!rest.empty()) {
    const com::DecodedRune d = com::DecodeRune(rest);
    rest.remove_prefix(d.size);
    const char32_t r = d.rune;
    if (r == '&') {
      // No break is added around the word: "R&D" becomes "randd", while the spaces in "A & B" turn
      // into dashes and give "a-and-b".
      ascii += "and";
    } else if (r == '@') {
      ascii += "at";
    } else if (IsQuote(r)) {
      // dropped: "Don't" reads "dont"
    } else if (IsTypographicDash(r)) {
      ascii += '-';
    } else if (r < 0x80 && !com::IsInvalid(d)) {
      // Spaces, punctuation and control characters pass through here and turn into dashes in the
      // second loop.
      ascii += static_cast<char>(r);
    } else {
      ascii += com::IsInvalid(d) ? std::string_view("-") : Transliterate(r);
    }
  }

  std::string slug;
  for (char c : ascii) {
    // Folding comes after transliteration because that yields capitals too: U+00C6 gives "AE" and
    // then "ae".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!IsSlugChar(c)) c = '-';
    // Neighbouring breaks collapse into one: "A - B" has three in a row and gives "a-b".
    if (c == '-' && !slug.empty() && slug.back() == '-') continue;
    slug += c;
  }
  const size_t start = slug.find_first_not_of("-_");
  // No letter or digit is left. The title as passed in, not the trimmed one, is encoded: "!!!"
  // shrinks to "-" and gives "ISEh".
  if (start == std::string::npos) return com::Base64Encode(title, com::Base64::kRawURL);
  const size_t end = slug.find_last_not_of("-_");
  return slug.substr(start, end - start + 1);
}

}  // namespace mv::controllers::legacycontrollers
