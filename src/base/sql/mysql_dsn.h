// The MySQL data-source name, in the form the console's settings have always
// used:
//
//   [user[:password]@][net[(addr)]]/dbname[?param1=value1&...]
//   tolvane:secret@tcp(127.0.0.1:3306)/tolvane?parseTime=true
//   root@unix(/run/mysqld/mysqld.sock)/tolvane
//
// The password is everything between the first ":" and the last "@" before
// the last "/", so it may itself hold ":" "@" or "/". Parameter values are
// URL-decoded. Honoured parameters: `timeout` (connect), `readTimeout`,
// `writeTimeout` (durations such as "5s" or "1m30s"), `charset` (the first
// of a comma list), `collation`, `tls` ("false" only). Parameters of that
// form that mean nothing here (parseTime, loc, interpolateParams, ...) are
// accepted and ignored; any other parameter, a `tls` mode other than "false",
// or a network other than tcp and unix is refused rather than silently
// dropped. Error texts name the offending part, never the DSN or password.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tolvane::base::sql {

struct MySQLConfig {
  std::string user;
  std::string password;
  std::string net;       // "tcp" or "unix"
  std::string addr;      // "host:port" for tcp (port always present), the socket path for unix
  std::string host;      // tcp only: the host part of addr, without IPv6 brackets
  unsigned port = 0;     // tcp only
  std::string dbName;    // may be empty: no default database
  std::string charset;   // empty: utf8mb4
  std::string collation; // empty: the charset's default
  Duration timeout{0};       // connect; zero: bounded by the caller's context only
  Duration readTimeout{0};   // zero: none
  Duration writeTimeout{0};  // zero: none
};

// Parses a DSN of the form above.
Result<MySQLConfig> parseMySQLDSN(std::string_view dsn);

}  // namespace tolvane::base::sql
