// TextTemplate renders the installation templates of the drivers: literal
// text with actions between configurable delimiters ("{{" "}}" by default,
// "<<" ">>" for some drivers). The action language is the small part of the
// usual template language those templates use:
//   .Key            the value of Key in the data map ("<no value>" if absent)
//   .               the whole map, printed as map[k:v ...]
//   "text" `raw`    string literals (a raw literal keeps braces out of reach)
//   /* comment */   nothing
//   if .Key / else / end   the branch taken when Key is present and
//                          non-empty (a missing key is the empty text)
// and "-" trim markers ("{{- .Name -}}") that eat the neighbouring spaces.
// Anything else is a parse error naming the template and line, so a template
// that needs more fails at start, not at render time.
// A parsed template is immutable: Execute may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "com/error.h"

namespace mv::com {

class TextTemplate {
 public:
  using Data = std::map<std::string, std::string>;

  [[nodiscard]] static Result<TextTemplate> Parse(std::string name, std::string_view text,
                                                  std::string left = "{{", std::string right = "}}");

  [[nodiscard]] Result<std::string> Execute(const Data& data) const;
  const std::string& name() const { return name_; }

 private:
  struct Piece {
    enum class Kind { kText, kField, kDot, kLiteral, kIf, kElse, kEnd } kind;
    std::string value;  // text, field name (also of an if) or literal value
    size_t jump = 0;    // kIf: index of its else (or end); kElse: index of its end
  };
  void Render(const Data& data, size_t from, size_t to, std::string& out) const;
  std::string name_;
  std::vector<Piece> pieces_;
};

}  // namespace mv::com
