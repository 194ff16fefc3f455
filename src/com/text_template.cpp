/*
 * Compiles template text into a flat list of pieces in one left-to-right pass, then renders that
 * list against a map. Branches stay in the same list: an if and its else carry the index of the
 * piece to jump to, filled in once the parser reaches the matching else or end. Rendering follows
 * those indexes unchecked, so unbalanced branches have to be rejected during parsing.
 */
#include "com/text_template.h"

#include <cctype>

namespace mv::com {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int LineOf(std::string_view text, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) line += text[i] == '\n';
  return line;
}

// Decodes a double-quoted literal's escapes (\n \t \\ \" \r).
bool Unquote(std::string_view body, std::string& out) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {
      out += body[i];
      continue;
    }
    if (++i == body.size()) return false;
    switch (body[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

Result<TextTemplate> TextTemplate::Parse(std::string name, std::string_view text, std::string left,
                                         std::string right) {
  if (left.empty() || right.empty()) return Err("template: " + name + ": empty delimiter");
  TextTemplate t;
  // From here on name is moved from, so fail reads t.name_ instead.
  t.name_ = std::move(name);
  auto fail = [&](size_t pos, std::string_view what) {
    return Err("template: " + t.name_ + ":" + std::to_string(LineOf(text, pos)) + ": " + std::string(what));
  };
  size_t pos = 0;
  bool trim_next_text = false;
  std::vector<std::pair<size_t, size_t>> open_ifs;  // piece index of the if, text position
  // The equality lets text that ends in an action make one more pass, which finds no delimiter and
  // leaves through the break below.
  while (pos <= text.size()) {
    size_t open = text.find(left, pos);
    std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (trim_next_text) {
      while (!literal.empty() && IsSpace(literal.front())) literal.remove_prefix(1);
      trim_next_text = false;
    }
    size_t body_start = open == std::string_view::npos ? 0 : open + left.size();
    const bool trim_left = open != std::string_view::npos && text.substr(body_start, 2) == "- ";
    if (trim_left) {
      while (!literal.empty() && IsSpace(literal.back())) literal.remove_suffix(1);
      body_start += 2;
    }
    if (!literal.empty()) t.pieces_.push_back({Piece::Kind::kText, std::string(literal)});
    if (open == std::string_view::npos) break;

    // Find the closing delimiter outside string literals.
    size_t i = body_start;
    size_t close = std::string_view::npos;
    while (i < text.size()) {
      const char c = text[i];
      if (c == '`') {
        size_t end = text.find('`', i + 1);
        if (end == std::string_view::npos) return fail(i, "unterminated raw quoted string");
        i = end + 1;
      } else if (c == '"') {
        // A backslash skips two bytes, so \" does not end the string. That step can land one past
        // the end of text, which is why the bound is tested before text[j] is read. An unescaped
        // newline stops the scan and makes the string unterminated.
        size_t j = i + 1;
        while (j < text.size() && text[j] != '"' && text[j] != '\n') j += text[j] == '\\' ? 2 : 1;
        if (j >= text.size() || text[j] != '"') return fail(i, "unterminated quoted string");
        i = j + 1;
      } else if (text.compare(i, 2, "/*") == 0) {
        size_t end = text.find("*/", i + 2);
        if (end == std::string_view::npos) return fail(i, "unclosed comment");
        i = end + 2;
      } else if (text.compare(i, right.size(), right) == 0) {
        close = i;
        break;
      } else {
        ++i;
      }
    }
    if (close == std::string_view::npos) return fail(open, "unclosed action");
    std::string_view body = text.substr(body_start, close - body_start);
    pos = close + right.size();
    // The space belongs to the marker: ".Name -" ends in one, while ".Name-" does not and fails as
    // a field.
    if (body.size() >= 2 && body.substr(body.size() - 2) == " -") {
      body.remove_suffix(2);
      trim_next_text = true;
    }
    while (!body.empty() && IsSpace(body.front())) body.remove_prefix(1);
    while (!body.empty() && IsSpace(body.back())) body.remove_suffix(1);

    if (body.starts_with("/*") && body.ends_with("*/") && body.size() >= 4) continue;
    if (body.empty()) return fail(open, "missing value for command");
    auto is_field = [](std::string_view f) {
      bool ok = f.size() > 1 && f[0] == '.' && (std::isalpha(static_cast<unsigned char>(f[1])) || f[1] == '_');
      for (char c : f.substr(1)) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
      return ok;
    };
    if (body.starts_with("if ") || body.starts_with("if\t")) {
      // body has no trailing space, so something follows "if " and cond cannot be empty. is_field
      // needs that, since substr(1) throws on an empty view.
      std::string_view cond = body.substr(3);
      while (!cond.empty() && IsSpace(cond.front())) cond.remove_prefix(1);
      if (!is_field(cond)) return fail(open, "unsupported condition \"" + std::string(cond) + "\"");
      open_ifs.emplace_back(t.pieces_.size(), open);
      t.pieces_.push_back({Piece::Kind::kIf, std::string(cond.substr(1))});
      continue;
    }
    if (body == "else") {
      if (open_ifs.empty()) return fail(open, "unexpected {{else}}");
      // This reference must not be used after the push_back below, which may reallocate pieces_.
      Piece& branch = t.pieces_[open_ifs.back().first];
      // After an else the stack top names the else piece, so a second else fails on its kind. A
      // real jump is at least 1, so 0 can mean not yet set.
      if (branch.kind != Piece::Kind::kIf || branch.jump != 0) return fail(open, "unexpected {{else}}");
      branch.jump = t.pieces_.size();
      open_ifs.back().first = t.pieces_.size();
      t.pieces_.push_back({Piece::Kind::kElse, {}});
      continue;
    }
    if (body == "end") {
      if (open_ifs.empty()) return fail(open, "unexpected {{end}}");
      // The top is the if, or its else when there was one. In "{{if .A}}a{{else}}b{{end}}" the
      // pieces are if 0, a 1, else 2, b 3, end 4, which gives the if a jump of 2 and the else a
      // jump of 4.
      t.pieces_[open_ifs.back().first].jump = t.pieces_.size();
      open_ifs.pop_back();
      t.pieces_.push_back({Piece::Kind::kEnd, {}});
      continue;
    }
    if (body == ".") {
      t.pieces_.push_back({Piece::Kind::kDot, {}});
      continue;
    }
    if (body.front() == '.') {
      std::string_view field = body.substr(1);
      bool ok = !field.empty() && (std::isalpha(static_cast<unsigned char>(field[0])) || field[0] == '_');
      for (char c : field) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_');
      if (!ok) return fail(open, "unsupported action \"" + std::string(body) + "\"");
      t.pieces_.push_back({Piece::Kind::kField, std::string(field)});
      continue;
    }
    // The second backquote must be the last byte, so two raw literals in one action are not taken
    // for one.
    if (body.size() >= 2 && body.front() == '`' && body.back() == '`' &&
        body.find('`', 1) == body.size() - 1) {
      t.pieces_.push_back({Piece::Kind::kLiteral, std::string(body.substr(1, body.size() - 2))});
      continue;
    }
    if (body.size() >= 2 && body.front() == '"' && body.back() == '"') {
      std::string value;
      if (!Unquote(body.substr(1, body.size() - 2), value)) return fail(open, "bad escape in quoted string");
      t.pieces_.push_back({Piece::Kind::kLiteral, std::move(value)});
      continue;
    }
    return fail(open, "unsupported action \"" + std::string(body) + "\"");
  }
  if (!open_ifs.empty()) return fail(open_ifs.back().second, "unexpected EOF: missing {{end}}");
  return t;
}

Result<std::string> TextTemplate::Execute(const Data& data) const {
  std::string out;
  Render(data, 0, pieces_.size(), out);
  return out;
}

// Appends the pieces in [from, to) to out. It calls itself for the chosen branch of an if, so
// recursion goes as deep as the ifs are nested.
void TextTemplate::Render(const Data& data, size_t from, size_t to, std::string& out) const {
  for (size_t i = from; i < to; ++i) {
    const Piece& p = pieces_[i];
    switch (p.kind) {
      case Piece::Kind::kIf: {
        auto it = data.find(p.value);
        const bool truthy = it != data.end() && !it->second.empty();
        const Piece& mid = pieces_[p.jump];
        // With an if at 0, its else at 2 and its end at 4, a true condition renders [1, 2) and a
        // false one [3, 4). Without an else, p.jump is already the end and a false condition
        // renders nothing.
        const size_t end = mid.kind == Piece::Kind::kElse ? mid.jump : p.jump;
        if (truthy) Render(data, i + 1, p.jump, out);
        else if (mid.kind == Piece::Kind::kElse) Render(data, p.jump + 1, end, out);
        // The loop's ++i then steps past the end piece.
        i = end;
        break;
      }
      case Piece::Kind::kElse:
      case Piece::Kind::kEnd:
        break;
      case Piece::Kind::kText:
      case Piece::Kind::kLiteral:
        out += p.value;
        break;
      case Piece::Kind::kField: {
        auto it = data.find(p.value);
        out += it == data.end() ? "<no value>" : it->second;
        break;
      }
      case Piece::Kind::kDot: {
        out += "map[";
        bool first = true;
        // std::map iterates in key order, so equal data prints equal text: Name "db" and an empty
        // Empty give map[Empty: Name:db].
        for (const auto& [k, v] : data) {
          if (!first) out += ' ';
          first = false;
          out += k + ":" + v;
        }
        out += ']';
        break;
      }
    }
  }
}

}  // namespace mv::com
