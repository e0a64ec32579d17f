/*
 * Renders real sign-in mails and searches both bodies for fragments, so the layout around the
 * checked pieces may change freely. One test feeds markup through the values, one reads the badge
 * back, and one walks the combinations of the optional lines. The badge is found by the inline
 * style of its cell, so a change to that style in the template needs the same change in badgeOf.
 */
#include "notify/email_template.h"

#include <gtest/gtest.h>

namespace tolvane {
namespace {

bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The text of the badge cell in the header band.
std::string badgeOf(const std::string& html) {
  // The first cell whose style ends this way is taken as the badge, so no earlier cell may use the
  // same ending.
  const std::string_view open = "vertical-align:middle;\">";
  size_t start = html.find(open);
  // A visible marker keeps a missing cell apart from an empty badge, which is the expected result
  // for an empty name.
  if (start == std::string::npos) return "<no badge>";
  start += open.size();
  return html.substr(start, html.find("</td>", start) - start);
}

TEST(RenderOTPEmail, EscapesEveryValueInTheHTMLPart) {
  // The application name carries all five characters that need escaping: ampersand, both angle
  // brackets, double and single quote.
  auto r = renderOTPEmail("Ops & <Co> \"Q\" 'x'", "<script>alert(1)</script>", "12<3", "5 minutes",
                          "<img src=x>", "7 Mar 2026, 09:05 UTC", "help&desk@example.com");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(contains(r->HTML, "<script>"));
  EXPECT_FALSE(contains(r->HTML, "<Co>"));
  EXPECT_FALSE(contains(r->HTML, "<img"));
  EXPECT_TRUE(contains(r->HTML, "<title>Ops &amp; &lt;Co&gt; &#34;Q&#34; &#39;x&#39; verification code</title>"));
  EXPECT_TRUE(contains(r->HTML, "<strong>&lt;script&gt;alert(1)&lt;/script&gt;</strong>"));
  EXPECT_TRUE(contains(r->HTML, "12&lt;3"));
  EXPECT_TRUE(contains(r->HTML, "&lt;img src=x&gt;"));
  EXPECT_TRUE(contains(r->HTML, " and let help&amp;desk@example.com know"));
  // The text part is plain text: values appear as they are.
  EXPECT_TRUE(r->Text.starts_with("Ops & <Co> \"Q\" 'x' \u2014 verification code\n"));
  EXPECT_TRUE(contains(r->Text, "Hi <script>alert(1)</script>,"));
  EXPECT_TRUE(contains(r->Text, "\n    12<3\n"));
  EXPECT_TRUE(contains(r->Text, " and let help&desk@example.com know"));
}

TEST(RenderOTPEmail, BadgeHoldsTheFirstCharacter) {
  struct Case {
    std::string appName, want;
  };
  // The character is cut before it is escaped: "<Ops>" must give "&lt;", where the reverse order
  // would leave a bare "&". "É" takes two bytes and the emoji four, so a cut by bytes would fail
  // here, and the invalid byte 0xFF must come out as U+FFFD.
  const Case cases[] = {
      {"Tolvane", "T"},
      {"Émile Ops", "É"},
      {"\xF0\x9F\x9A\x80 Launch", "\xF0\x9F\x9A\x80"},
      {"<Ops>", "&lt;"},
      {"\xFFOps", "\uFFFD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appName);
    auto r = renderOTPEmail(c.appName, "ann", "123456", "5 minutes", "", "now", "");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(badgeOf(r->HTML), c.want);
  }
}

TEST(RenderOTPEmail, OptionalLines) {
  struct Case {
    std::string ip, support;
  };
  // Covers the four combinations of the two optional values, so neither line can come to depend on
  // the other.
  const Case cases[] = {{"", ""}, {"192.0.2.7", ""}, {"", "admin@example.com"}, {"2001:db8::1", "admin@example.com"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + "|" + c.support);
    auto r = renderOTPEmail("Tolvane", "ann", "123456", "1 min 30 sec", c.ip, "7 Mar 2026, 09:05 UTC", c.support);
    ASSERT_TRUE(r.has_value());
    // Comparing with !empty() checks both directions: the line appears when there is a value, and
    // its label is gone when there is none.
    EXPECT_EQ(contains(r->HTML, ">IP address</td>"), !c.ip.empty());
    EXPECT_EQ(contains(r->Text, "IP address: "), !c.ip.empty());
    if (!c.ip.empty()) {
      EXPECT_TRUE(contains(r->HTML, c.ip));
      EXPECT_TRUE(contains(r->Text, "Requested: 7 Mar 2026, 09:05 UTC\nIP address: " + c.ip + "\n"));
    }
    EXPECT_EQ(contains(r->HTML, " and let "), !c.support.empty());
    EXPECT_EQ(contains(r->Text, " and let "), !c.support.empty());
    // What every mail carries, in both parts.
    for (const std::string* part : {&r->HTML, &r->Text}) {
      EXPECT_TRUE(contains(*part, "123456"));
      EXPECT_TRUE(contains(*part, "1 min 30 sec"));
      EXPECT_TRUE(contains(*part, "7 Mar 2026, 09:05 UTC"));
      EXPECT_TRUE(contains(*part, "Tolvane will never ask you for this code by phone, chat or e-mail reply."));
    }
    EXPECT_TRUE(contains(r->HTML, "Confirm it&rsquo;s you"));
    EXPECT_TRUE(contains(r->HTML, "Didn&rsquo;t try to sign in?"));
    EXPECT_TRUE(contains(r->Text, "\n---\n"));
  }
}

}  // namespace
}  // namespace tolvane
