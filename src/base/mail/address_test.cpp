/*
 * Pins address parsing, list parsing, header formatting and encoded-word decoding to literal
 * inputs with known results. In the parsing tables an empty error text means success; otherwise
 * the whole error message has to match, so rewording an error in the parser breaks rows here. The
 * formatting tests feed the output of Address::string() back into parseAddress, which holds the
 * writer and the reader to the same quoting and encoding rules. The tests share no state and can
 * run in any order.
 */
#include "base/mail/address.h"

#include <gtest/gtest.h>

#include "base/mail/encoded_word.h"

namespace tolvane::base::mail {
namespace {

TEST(ParseAddress, Table) {
  struct Case {
    std::string_view in;
    std::string name;
    std::string address;
    std::string err;  // empty: success expected
  };
  // Several errors come from the fallback to the name-addr form. "jane@" first fails as an
  // addr-spec for want of a domain, the input is rewound, the phrase takes "jane", and with no "<"
  // after it the result is "missing @ in addr-spec". A koi8-r word is an error as the first word
  // of a phrase, but after "John" it only ends the phrase; its atom is already consumed by then,
  // so the name is just "John". The literal "j\xff" "ane" is split because the hex escape would
  // otherwise swallow the "a".
  const Case cases[] = {
      {"jane@example.com", "", "jane@example.com", ""},
      {"  jane@example.com  ", "", "jane@example.com", ""},
      {"Jane Roe <jane@example.com>", "Jane Roe", "jane@example.com", ""},
      {"<jane@example.com>", "", "jane@example.com", ""},
      {"\"Roe, Jane\" <jane@example.com>", "Roe, Jane", "jane@example.com", ""},
      {"\"Jane \\\"JR\\\" Roe\" <jane@example.com>", "Jane \"JR\" Roe", "jane@example.com", ""},
      {"J. Roe <j@example.com>", "J. Roe", "j@example.com", ""},
      {"jane@example.com (Jane Roe)", "Jane Roe", "jane@example.com", ""},
      {"Jane (the boss) Roe <j@example.com> (trailing)", "Jane Roe", "j@example.com", ""},
      {"\"j r\"@example.com", "", "j r@example.com", ""},
      {"jane@[192.0.2.1]", "", "jane@[192.0.2.1]", ""},
      {"jane@[2001:db8::1]", "", "jane@[2001:db8::1]", ""},
      {"Jöns <jöns@exämple.com>", "Jöns", "jöns@exämple.com", ""},
      {"team: jane@example.com;", "", "jane@example.com", ""},
      // Encoded display names.
      {"=?utf-8?q?Caf=C3=A9_Bar?= <c@example.com>", "Café Bar", "c@example.com", ""},
      {"=?UTF-8?B?Q2Fmw6k=?= <c@example.com>", "Café", "c@example.com", ""},
      {"=?ISO-8859-1?Q?J=F6rg?= <j@example.com>", "Jörg", "j@example.com", ""},
      {"=?us-ascii?q?A=FFB?= <j@example.com>", "A\uFFFDB", "j@example.com", ""},
      {"=?utf-8?q?Ca?= =?utf-8?q?f=C3=A9?= Bar <c@example.com>", "Café Bar", "c@example.com", ""},
      {"c@example.com (=?utf-8?q?Caf=C3=A9?=)", "Café", "c@example.com", ""},
      {"=?utf-8?x?abc?= <j@example.com>", "=?utf-8?x?abc?=", "j@example.com", ""},
      {"John =?koi8-r?b?SGk=?= <j@example.com>", "John", "j@example.com", ""},
      // Errors.
      {"", "", "", "mail: no address"},
      {"   ", "", "", "mail: no address"},
      {"jane", "", "", "mail: missing @ in addr-spec"},
      {"jane@", "", "", "mail: missing @ in addr-spec"},
      {"jane..roe@example.com", "", "", "mail: missing @ in addr-spec"},
      {"Jane Roe", "", "", "mail: no angle-addr"},
      {"Jane <jane@example.com", "", "", "mail: unclosed angle-addr"},
      {"<>", "", "", "mail: invalid string"},
      {"<jane..roe@example.com>", "", "", "mail: double dot in atom"},
      {"<.jane@example.com>", "", "", "mail: leading dot in atom"},
      {"<jane@[300.1.1.1]>", "", "", "mail: invalid IP address in domain-literal: \"300.1.1.1\""},
      {"<jane@[1.2.3.4>", "", "", "mail: unclosed domain-literal"},
      {"<jane@[1.2\\3]>", "", "", "mail: bad character in domain-literal: '\\\\'"},
      {"a@example.com, b@example.com", "", "", "mail: expected single address, got \", b@example.com\""},
      {"Jane <j@example.com> (unclosed", "", "", "mail: misformatted parenthetical comment"},
      {"\"unclosed <j@example.com>", "", "", "mail: missing word in phrase: mail: unclosed quoted-string"},
      {"=?koi8-r?b?SGk=?= <j@example.com>", "", "",
       "mail: missing word in phrase: charset not supported: \"koi8-r\""},
      {"j\xff" "ane@example.com", "", "",
       "mail: missing word in phrase: mail: invalid utf-8 in address: \"j\\xffane@example.com\""},
      {"team:;", "", "", "mail: empty group"},
      {"team: a@example.com, b@example.com;", "", "", "mail: group with multiple addresses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseAddress(c.in);
    if (!c.err.empty()) {
      // The streamed text is evaluated only when the assertion fails, which is when `got` does
      // hold an address to print.
      ASSERT_FALSE(got.has_value()) << got->name << " / " << got->address;
      // Compares the full text, including the "missing word in phrase: " prefix that consumePhrase
      // puts before an inner error.
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->address, c.address);
  }
}

// Covers what differs from the single-address form: "ops:;" is an empty list here, while
// parseAddress rejects an empty group.
TEST(ParseAddressList, Table) {
  struct Case {
    std::string_view in;
    std::vector<Address> want;
    std::string err;
  };
  // Stray commas are dropped at the start, middle and end, but a list still needs one address or
  // group, so "" fails. Groups do not nest: inside "ops:" the text "inner" is read as a name, its
  // ":" is not accepted, and since "inner" is all atext the error is "missing @ in addr-spec".
  const Case cases[] = {
      {"a@example.com, Bea <b@example.com>", {{"", "a@example.com"}, {"Bea", "b@example.com"}}, ""},
      {",a@example.com,,  ,b@example.com,", {{"", "a@example.com"}, {"", "b@example.com"}}, ""},
      {"\"Roe, Jane\" <j@example.com>, k@example.com", {{"Roe, Jane", "j@example.com"}, {"", "k@example.com"}}, ""},
      {"ops: a@example.com, Bea <b@example.com>;, c@example.com",
       {{"", "a@example.com"}, {"Bea", "b@example.com"}, {"", "c@example.com"}},
       ""},
      {"ops:;", {}, ""},
      {"", {}, "mail: no address"},
      {"a@example.com b@example.com", {}, "mail: expected comma"},
      {"a@example.com, Bea Roe", {}, "mail: no angle-addr"},
      {"ops: a@example.com, inner: b@example.com;;", {}, "mail: missing @ in addr-spec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = parseAddressList(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Compares names, addresses and order, so group members must appear in the place where the
    // group stood.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AddressString, FormatsAndRoundTrips) {
  struct Case {
    Address in;
    std::string want;
  };
  // The leading dot in ".jane" rules out a dot-atom and forces quotes, while the inner dot of
  // "j.roe" does not. The dash in the "Ops" name is not ASCII but is not barred from Q words
  // either, so that name stays Q-encoded.
  const Case cases[] = {
      {{"", "jane@example.com"}, "<jane@example.com>"},
      {{"Jane Roe", "jane@example.com"}, "\"Jane Roe\" <jane@example.com>"},
      {{"Jane \"JR\" Roe", "jane@example.com"}, "\"Jane \\\"JR\\\" Roe\" <jane@example.com>"},
      {{"Café", "c@example.com"}, "=?utf-8?q?Caf=C3=A9?= <c@example.com>"},
      {{"Tolvane Ops – Café", "c@example.com"}, "=?utf-8?q?Tolvane_Ops_=E2=80=93_Caf=C3=A9?= <c@example.com>"},
      // Characters that may not appear in a Q word force Base64.
      {{"Café, Bar", "c@example.com"}, "=?utf-8?b?Q2Fmw6ksIEJhcg==?= <c@example.com>"},
      {{"", "j r@example.com"}, "<\"j r\"@example.com>"},
      {{"", ".jane@example.com"}, "<\".jane\"@example.com>"},
      {{"", "j.roe@example.com"}, "<j.roe@example.com>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.in.string(), c.want);
    // Parsing removes the quotes and decodes the name, so the original struct must come back. The
    // "mailer@" form checked after the loop could not pass here, because the parser requires a
    // domain.
    auto back = parseAddress(c.in.string());
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, c.in);
  }
  // An address without "@" still yields a well-formed mailbox.
  EXPECT_EQ((Address{"Ops", "mailer"}).string(), "\"Ops\" <mailer@>");
}

TEST(AddressString, LongNamesSplitIntoShortWordsWithoutBreakingCharacters) {
  // The first unit has no character barred from Q words and so exercises Q; the comma in the
  // second forces Base64.
  for (std::string_view unit : {std::string_view("Ünïcödé "), std::string_view("Ünï, cödé ")}) {
    std::string name;
    // Twelve units of 8 characters plus "end" make 99 characters, over the 75 allowed for one word
    // even before encoding, so the name has to be split.
    for (int i = 0; i < 12; ++i) name += unit;
    name += "end";
    Address a{name, "u@example.com"};
    std::string s = a.string();
    std::string_view words = std::string_view(s).substr(0, s.find(" <"));
    size_t count = 0;
    // Walks the words separated by single spaces. The last word ends at words.size(), which moves
    // pos one past it and ends the loop.
    for (size_t pos = 0; pos <= words.size();) {
      size_t end = words.find(' ', pos);
      if (end == std::string_view::npos) end = words.size();
      EXPECT_LE(end - pos, 75u) << words.substr(pos, end - pos);
      ++count;
      pos = end + 1;
    }
    EXPECT_GT(count, 1u) << s;
    auto back = parseAddress(s);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    // The parser decodes each word alone and joins neighbours without a space, so the name
    // survives only if its spaces are encoded inside the words and no character is cut between
    // two.
    EXPECT_EQ(back->name, name);
  }
}

// Calls the decoder directly because the address parser hides these failures: decodeWord keeps a
// malformed word as plain text and reports only an unsupported charset.
TEST(DecodeEncodedWord, RejectsMalformedWords) {
  // In order: no closing "?=", an empty charset, a two-letter encoding, missing Base64 padding,
  // padding in the middle, a single hex digit after "=", and two characters that are not hex.
  for (std::string_view word : {"=?utf-8?q?abc", "=??q?abc?=", "=?utf-8?qq?abc?=", "=?utf-8?b?Q2Fmw6k?=",
                                "=?utf-8?b?Q2F=mw6k?=", "=?utf-8?q?a=4?=", "=?utf-8?q?a=ZZ?="}) {
    SCOPED_TRACE(word);
    auto got = decodeEncodedWord(word);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().isOrWraps(errInvalidEncodedWord));
  }
}

}  // namespace
}  // namespace tolvane::base::mail
