// RFC 5322 e-mail addresses, parsed the same way everywhere in the console:
// "Jane Roe <jane@example.com>", "jane@example.com (Jane Roe)", quoted local
// parts ("\"j r\"@example.com"), domain literals ("jane@[192.0.2.1]"),
// comments, RFC 2047 encoded display names and groups in lists.
//
// Errors use the wording operators already know from other mail tooling:
// "mail: no address", "mail: missing @ in addr-spec", "mail: expected comma",
// and so on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::base::mail {

// One mailbox: the display name (decoded, may be empty) and the bare
// addr-spec "local@domain" (quotes of a quoted local part removed, a domain
// literal kept with its brackets).
struct Address {
  std::string name;
  std::string address;

  // The header form: "<local@domain>" alone, or preceded by the name and a
  // space. The name is double-quoted when it is printable ASCII, otherwise
  // an RFC 2047 encoded word (Base64 when it holds characters that may not
  // appear in a Q-encoded word, Q otherwise). A local part that is not a
  // dot-atom is quoted; an address without "@" is written as "local@".
  std::string string() const;

  bool operator==(const Address&) const = default;
};

// The addr-spec as it goes on the SMTP wire (inside the angle brackets of
// MAIL FROM and RCPT TO): the local part as a dot-atom when it is one,
// otherwise as a quoted string, and the domain as it stands. A text that
// parses as one address is first reduced to its bare address, so a quoted
// local part given in its quoted form is not quoted twice. Without this,
// "\"a>NOTIFY=x\"@example.com" would reach the server as
// "<a>NOTIFY=x@example.com>", ending the address early and adding a
// parameter the server would act on. A text without "@" is taken as a
// local part alone.
std::string envelopeAddress(std::string_view address);

// Exactly one address; anything after it other than white space and
// comments is an error. A group ("team: a@x, b@y;") is accepted only when
// it holds exactly one address.
Result<Address> parseAddress(std::string_view text);

// A comma-separated list of addresses and groups (group members are listed
// in place); empty entries between commas are skipped. An empty or blank
// text is the error "mail: no address".
Result<std::vector<Address>> parseAddressList(std::string_view text);

}  // namespace tolvane::base::mail
