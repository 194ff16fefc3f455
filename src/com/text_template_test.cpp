/*
 * Runs Parse and Execute over a table of templates that must render, then Parse alone over a table
 * that must fail. Error messages are compared whole, so a change in the parser's wording or in the
 * line it reports fails here.
 */
#include "com/text_template.h"

#include <gtest/gtest.h>

namespace mv::com {
namespace {

TEST(TextTemplate, RendersFieldsLiteralsAndTrims) {
  struct Case {
    const char* name;
    const char* text;
    const char* left;
    const char* right;
    const char* want;
  };
  // In the trim row the markers cut the two spaces on either side of the field, leaving a, db and
  // b. In the nested row the inner if fails, and its else prints y between the brackets of the
  // outer one.
  const Case cases[] = {
      {"fields", "name: {{.Name}}-role\nns: {{ .Namespace }}", "{{", "}}", "name: db-role\nns: sys"},
      {"other delimiters leave braces alone", "<<.Name>>: {{.Name}}", "<<", ">>", "db: {{.Name}}"},
      {"raw literal keeps braces", "legend: {{`{{pod}}`}}", "{{", "}}", "legend: {{pod}}"},
      {"quoted literal with escapes", "{{\"a\\\"b\"}}", "{{", "}}", "a\"b"},
      {"missing key", "v={{.Nope}}", "{{", "}}", "v=<no value>"},
      {"trim markers", "a  {{- .Name -}}  b", "{{", "}}", "adbb"},
      {"comment", "x{{/* note */}}y", "{{", "}}", "xy"},
      {"close delimiter inside a literal", "{{`}}`}}", "{{", "}}", "}}"},
      {"no actions", "plain\n---\ntext", "{{", "}}", "plain\n---\ntext"},
      {"if taken", "{{if .Name}}yes {{.Name}}{{end}}!", "{{", "}}", "yes db!"},
      {"if on a missing key takes else", "{{if .Nope}}a{{else}}b{{end}}", "{{", "}}", "b"},
      {"if on an empty value", "{{if .Empty}}a{{else}}b{{end}}", "{{", "}}", "b"},
      {"nested if", "<<if .Name>>[<<if .Nope>>x<<else>>y<<end>>]<<end>>", "<<", ">>", "[y]"},
  };
  // Nope is left out and Empty holds an empty text, which covers both ways for a condition to be
  // false.
  const TextTemplate::Data data = {{"Name", "db"}, {"Namespace", "sys"}, {"Empty", ""}};
  for (const auto& c : cases) {
    auto t = TextTemplate::Parse("t", c.text, c.left, c.right);
    // This has to stop the test, because t is dereferenced just below.
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().Message();
    auto out = t->Execute(data);
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, c.want) << c.name;
  }
}

TEST(TextTemplate, ParseErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"a\n{{.Name", "template: t:2: unclosed action"},
      {"{{ range .X }}y{{ end }}", "template: t:1: unsupported action \"range .X\""},
      {"{{`open}}", "template: t:1: unterminated raw quoted string"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{.a-b}}", "template: t:1: unsupported action \".a-b\""},
      {"x\n{{if .A}}y", "template: t:2: unexpected EOF: missing {{end}}"},
      {"{{end}}", "template: t:1: unexpected {{end}}"},
      {"{{if .A}}{{else}}{{else}}{{end}}", "template: t:1: unexpected {{else}}"},
      {"{{if eq .A \"b\"}}{{end}}", "template: t:1: unsupported condition \"eq .A \"b\"\""},
  };
  for (const auto& c : cases) {
    auto t = TextTemplate::Parse("t", c.text);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace mv::com
