// Outgoing mail: every message the console sends goes through one SMTP
// conversation here, as plain UTF-8 text (password-reset codes) or as a
// text part with an HTML alternative (one-time codes, task-run notices,
// daily reports, auto-deploy incidents).
//
// Each operation comes in two forms: one reading the process-wide SMTP
// settings (`appConfig().SMTP`), which is what the features call, and one
// taking the settings explicitly. Nothing here keeps state between
// messages: each send opens, uses and closes its own connection, and calls
// may run at the same time.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/config_env.h"

namespace tolvane {

// True when host, user name and password are not blank and the port is set.
bool smtpConfigured();
bool smtpConfigured(const SMTPConfig& smtp);

// The From header value: the user name when FromEmail is empty; FromEmail
// itself when it is one valid address (or when there is no user name);
// otherwise a mailbox with FromEmail as display name and the user name as
// address ("\"Ops Desk\" <mailer@example.com>"; an RFC 2047 word for a name
// that is not printable ASCII; "<mailer@>" for a user name without "@").
std::string smtpFromHeader();
std::string smtpFromHeader(const SMTPConfig& smtp);

// Every CRLF becomes LF, then every LF becomes CRLF; a lone CR stays.
std::string normalizeCRLF(std::string_view text);

// "----=_Quendrill_" and 32 lower-case hex digits of fresh random bytes;
// "generate mime boundary: ..." when the random source fails.
base::Result<std::string> multipartBoundary();

// The two-part (text and HTML) message: From, To, Cc (only with Cc
// addresses), Subject (CR and LF each folded to a space), MIME-Version and
// a multipart/alternative body with both parts CRLF-normalised. Fails when
// the boundary cannot be made, and when To, a Cc address or the From value
// holds CR or LF ("mail header To must not contain CR or LF"): such a value
// would end its header early and smuggle in headers of its own.
base::Result<std::string> buildMultipartMessageWithCC(std::string_view to, std::span<const std::string> cc,
                                                      std::string_view subject, std::string_view textBody,
                                                      std::string_view htmlBody);
base::Result<std::string> buildMultipartMessageWithCC(const SMTPConfig& smtp, std::string_view to,
                                                      std::span<const std::string> cc, std::string_view subject,
                                                      std::string_view textBody, std::string_view htmlBody);

// One SMTP conversation delivering `message` to `recipients`: implicit TLS
// on port 465, STARTTLS elsewhere when offered, AUTH PLAIN when offered
// (never in clear text except to a loopback host name: "unencrypted
// connection"), recipients trimmed and de-duplicated without regard to
// letter case, blanks skipped. 10 s to connect, then 30 s for the rest.
// Errors: "smtp is not configured" (no network use), "email recipient is
// not configured" (nobody to send to), or the network, TLS or SMTP error
// (a refusal carries the server's code and text). The first refused
// recipient ends the call and nothing is sent.
base::Result<> deliverSMTPMessageRecipients(std::span<const std::string> recipients, std::string_view message);
base::Result<> deliverSMTPMessageRecipients(const SMTPConfig& smtp, std::span<const std::string> recipients,
                                            std::string_view message);

// A plain UTF-8 text message to one recipient. The subject is sent as it
// is, so one holding CR or LF is refused, as are such To and From values.
base::Result<> sendSMTPMail(std::string_view to, std::string_view subject, std::string_view body);
base::Result<> sendSMTPMail(const SMTPConfig& smtp, std::string_view to, std::string_view subject,
                            std::string_view body);

// The two-part message to `to` followed by the Cc addresses, in order.
base::Result<> sendSMTPMailHTMLWithCC(std::string_view to, std::span<const std::string> cc,
                                      std::string_view subject, std::string_view textBody,
                                      std::string_view htmlBody);
base::Result<> sendSMTPMailHTMLWithCC(const SMTPConfig& smtp, std::string_view to,
                                      std::span<const std::string> cc, std::string_view subject,
                                      std::string_view textBody, std::string_view htmlBody);

// The replaceable mail functions through which notification features send
// (tests put recorders in their place). Each starts as
// sendSMTPMailHTMLWithCC with the process-wide settings (no Cc for the
// first two); assigned during initialisation, read without a lock.
using MailHook = std::function<base::Result<>(std::string_view to, std::string_view subject,
                                              std::string_view textBody, std::string_view htmlBody)>;
using CCMailHook = std::function<base::Result<>(std::string_view to, std::span<const std::string> cc,
                                                std::string_view subject, std::string_view textBody,
                                                std::string_view htmlBody)>;

// Task-run notifications.
extern MailHook taskNotificationMailHook;
// Daily operations report delivery.
extern MailHook dailyReportMailHook;
// Auto-deploy incident mail.
extern CCMailHook autoDeployMailHook;

namespace internal {

// Whether a connection to `port` starts with TLS (465) or may upgrade later.
bool smtpImplicitTLS(int port);

// deliverSMTPMessageRecipients with the implicit-TLS decision made by the
// caller, so tests can reach that path on an unprivileged port.
base::Result<> deliverSMTPMessage(const SMTPConfig& smtp, std::span<const std::string> recipients,
                                  std::string_view message, bool implicitTLS);

}  // namespace internal

}  // namespace tolvane
