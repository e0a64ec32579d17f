/*
 * Assembles mail messages as strings and delivers them over one SMTP conversation. The senders
 * check the header values, build the message, and pass the recipients on separately, so the
 * envelope comes from that list and not from the To and Cc headers. All sends end in
 * internal::deliverSMTPMessage, which adds no headers and checks none, so a caller handing over
 * its own message must have done both. The overloads without settings fetch appConfig().SMTP and
 * forward to the explicit ones.
 */
#include "notify/mail.h"

#include <chrono>
#include <string>
#include <unordered_set>

#include "base/crypto/crypto.h"
#include "base/mail/address.h"
#include "base/mail/smtp.h"
#include "base/text/strings.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using base::Error;
using base::Result;
using base::fail;

constexpr auto kDialTimeout = 10s;
constexpr auto kConversationTimeout = 30s;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A header value that carries a line break would end its header early and
// let the rest of the value stand as headers of its own.
Result<> checkHeader(std::string_view name, std::string_view value) {
  if (hasLineBreak(value)) return fail(fmt::format("mail header {} must not contain CR or LF", name));
  return {};
}

// The raw FromEmail is checked first because smtpFromHeader may encode it as a display name, which
// could hide a line break from a later check. The finished value is checked as well, since the
// user name can be part of it.
Result<std::string> checkedFromHeader(const SMTPConfig& smtp) {
  if (hasLineBreak(smtp.FromEmail)) return fail("mail header From must not contain CR or LF");
  std::string from = smtpFromHeader(smtp);
  if (auto ok = checkHeader("From", from); !ok) return fail(ok.error());
  return from;
}

// Writes the value as it stands; callers run checkHeader or checkedFromHeader on it first.
void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

namespace internal {

bool smtpImplicitTLS(int port) { return port == 465; }

Result<> deliverSMTPMessage(const SMTPConfig& smtp, std::span<const std::string> recipients,
                            std::string_view message, bool implicitTLS) {
  if (!smtpConfigured(smtp)) return fail("smtp is not configured");
  // Must come before the cast to uint16_t below, which would wrap silently: 65561 would turn into
  // port 25. smtpConfigured rules out only 0, so negative and oversized ports get this far.
  if (smtp.Port < 1 || smtp.Port > 65535) {
    return fail(fmt::format("dial tcp: address {}: invalid port", smtp.Port));
  }
  auto client = base::mail::SMTPClient::dial(smtp.Host, static_cast<uint16_t>(smtp.Port), implicitTLS, kDialTimeout);
  if (!client) return fail(client.error());
  // Set once for the whole conversation: greeting, TLS, login, recipients and data share the 30
  // seconds.
  client->setDeadline(base::Clock::now() + kConversationTimeout);

  // Until the conversation is set up, a failure just drops the connection.
  if (auto ok = client->readGreeting(); !ok) return ok;
  if (auto ok = client->hello(); !ok) return ok;
  // startTLS sends the second EHLO itself, as the transcripts in the tests show, so hello is not
  // repeated here. A server that does not offer STARTTLS is used without encryption.
  if (!implicitTLS && client->hasExtension("STARTTLS")) {
    if (auto ok = client->startTLS(); !ok) return ok;
  }

  // From here on the server is told goodbye whatever happens.
  auto quitWith = [&](Error err) {
    (void)client->quit();
    return fail(std::move(err));
  };
  // AUTH is looked up after the TLS upgrade, because a server may offer it only on an encrypted
  // connection. Without the offer the mail goes out with no login.
  if (client->hasExtension("AUTH")) {
    if (auto ok = client->authPlain(smtp.Username, smtp.Password); !ok) return quitWith(ok.error());
  }
  // The envelope sender is the user name, even when FromEmail puts another address in the From
  // header.
  if (auto ok = client->mail(smtp.Username); !ok) return quitWith(ok.error());

  std::unordered_set<std::string> sent;
  for (const std::string& entry : recipients) {
    std::string_view addr = base::text::trimSpace(entry);
    if (addr.empty()) continue;
    if (!sent.insert(base::text::toLower(addr)).second) continue;
    if (auto ok = client->rcpt(addr); !ok) return quitWith(ok.error());
  }
  // Known only after the loop, so a list of blanks still costs a connection and a MAIL command
  // before the call fails.
  if (sent.empty()) return quitWith(Error("email recipient is not configured"));

  if (auto ok = client->data(message); !ok) return quitWith(ok.error());
  // The message is accepted; a failed goodbye does not undo that.
  (void)client->quit();
  return {};
}

}  // namespace internal

bool smtpConfigured(const SMTPConfig& smtp) {
  return !base::text::trimSpace(smtp.Host).empty() && !base::text::trimSpace(smtp.Username).empty() &&
         !base::text::trimSpace(smtp.Password).empty() && smtp.Port != 0;
}

std::string smtpFromHeader(const SMTPConfig& smtp) {
  if (smtp.FromEmail.empty()) return smtp.Username;
  if (!smtp.Username.empty() && !base::mail::parseAddress(smtp.FromEmail)) {
    return base::mail::Address{smtp.FromEmail, smtp.Username}.string();
  }
  return smtp.FromEmail;
}

std::string normalizeCRLF(std::string_view text) {
  std::string out;
  // Allows for one bare LF per 32 bytes; text with shorter lines just makes the string grow.
  out.reserve(text.size() + text.size() / 32 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // In "a\r\r\n" the first CR is followed by another CR and is kept, the second is dropped, and
    // the LF writes CRLF, so the text comes out unchanged.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // the LF adds it back
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

Result<std::string> multipartBoundary() {
  auto raw = base::crypto::randomBytes(16);
  // Sixteen bytes give the 32 hex digits. The bodies are not searched for the boundary; that it
  // does not occur in them rests on its randomness.
  if (!raw) return fail(Error::wrapPrefix("generate mime boundary", std::move(raw.error())));
  return "----=_Quendrill_" + base::crypto::hexEncode(*raw);
}

Result<std::string> buildMultipartMessageWithCC(const SMTPConfig& smtp, std::string_view to,
                                                std::span<const std::string> cc, std::string_view subject,
                                                std::string_view textBody, std::string_view htmlBody) {
  auto from = checkedFromHeader(smtp);
  if (!from) return fail(from.error());
  if (auto ok = checkHeader("To", to); !ok) return fail(ok.error());
  for (const std::string& addr : cc) {
    if (auto ok = checkHeader("Cc", addr); !ok) return fail(ok.error());
  }
  auto boundary = multipartBoundary();
  if (!boundary) return fail(boundary.error());

  std::string text = normalizeCRLF(textBody);
  std::string html = normalizeCRLF(htmlBody);
  std::string msg;
  msg.reserve(512 + to.size() + subject.size() + text.size() + html.size() + cc.size() * 32);
  appendHeader(msg, "From", *from);
  appendHeader(msg, "To", to);
  // The header lists the addresses as given, blanks and duplicates included; trimming and
  // de-duplication apply to the envelope alone.
  if (!cc.empty()) {
    msg += "Cc: ";
    for (size_t i = 0; i < cc.size(); ++i) {
      if (i > 0) msg += ", ";
      msg += cc[i];
    }
    msg += "\r\n";
  }
  msg += "Subject: ";
  // Folded here, while sendSMTPMail refuses such a subject. "a\r\nb" becomes "a", two spaces, "b".
  for (char c : subject) msg.push_back(c == '\r' || c == '\n' ? ' ' : c);
  msg += "\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: multipart/alternative; boundary=\"" + *boundary + "\"\r\n";
  msg += "\r\n";
  msg += "This is a multi-part message in MIME format.\r\n";
  msg += "\r\n";
  // The order matters: in multipart/alternative the last part a reader can display is the
  // preferred one, so HTML follows plain text.
  for (std::string_view part : {std::string_view("text/plain"), std::string_view("text/html")}) {
    msg += "--" + *boundary + "\r\n";
    msg.append("Content-Type: ").append(part).append("; charset=UTF-8\r\n");
    msg += "Content-Transfer-Encoding: 8bit\r\n";
    msg += "\r\n";
    msg += part == "text/plain" ? text : html;
    // This line end belongs to the boundary that follows, which has to start on a line of its own.
    msg += "\r\n";
  }
  msg += "--" + *boundary + "--\r\n";
  msg += "\r\n";
  return msg;
}

Result<> deliverSMTPMessageRecipients(const SMTPConfig& smtp, std::span<const std::string> recipients,
                                      std::string_view message) {
  return internal::deliverSMTPMessage(smtp, recipients, message, internal::smtpImplicitTLS(smtp.Port));
}

Result<> sendSMTPMail(const SMTPConfig& smtp, std::string_view to, std::string_view subject,
                      std::string_view body) {
  auto from = checkedFromHeader(smtp);
  if (!from) return fail(from.error());
  if (auto ok = checkHeader("To", to); !ok) return ok;
  if (auto ok = checkHeader("Subject", subject); !ok) return ok;
  std::string msg;
  msg.reserve(160 + from->size() + to.size() + subject.size() + body.size());
  appendHeader(msg, "From", *from);
  appendHeader(msg, "To", to);
  appendHeader(msg, "Subject", subject);
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=UTF-8\r\n";
  msg += "\r\n";
  // Not normalised here; the client's data step delivers bare LFs as CRLF, as the plain-text test
  // shows.
  msg += body;
  const std::string recipients[] = {std::string(to)};
  return deliverSMTPMessageRecipients(smtp, recipients, msg);
}

Result<> sendSMTPMailHTMLWithCC(const SMTPConfig& smtp, std::string_view to, std::span<const std::string> cc,
                                std::string_view subject, std::string_view textBody, std::string_view htmlBody) {
  auto msg = buildMultipartMessageWithCC(smtp, to, cc, subject, textBody, htmlBody);
  if (!msg) return fail(msg.error());
  std::vector<std::string> recipients;
  recipients.reserve(1 + cc.size());
  recipients.emplace_back(to);
  recipients.insert(recipients.end(), cc.begin(), cc.end());
  return deliverSMTPMessageRecipients(smtp, recipients, *msg);
}

base::Result<> deliverSMTPMessageRecipients(std::span<const std::string> recipients, std::string_view message) {
  // The settings are read on each call, so a configuration reload takes effect with the next send.
  return deliverSMTPMessageRecipients(appConfig().SMTP, recipients, message);
}

bool smtpConfigured() { return smtpConfigured(appConfig().SMTP); }

std::string smtpFromHeader() { return smtpFromHeader(appConfig().SMTP); }

Result<std::string> buildMultipartMessageWithCC(std::string_view to, std::span<const std::string> cc,
                                                std::string_view subject, std::string_view textBody,
                                                std::string_view htmlBody) {
  return buildMultipartMessageWithCC(appConfig().SMTP, to, cc, subject, textBody, htmlBody);
}

Result<> sendSMTPMail(std::string_view to, std::string_view subject, std::string_view body) {
  return sendSMTPMail(appConfig().SMTP, to, subject, body);
}

Result<> sendSMTPMailHTMLWithCC(std::string_view to, std::span<const std::string> cc, std::string_view subject,
                                std::string_view textBody, std::string_view htmlBody) {
  return sendSMTPMailHTMLWithCC(appConfig().SMTP, to, cc, subject, textBody, htmlBody);
}

// The empty braces are an empty Cc list. The settings are looked up when the hook runs, not when
// it is initialised, so it may be set up before the configuration is loaded.
MailHook taskNotificationMailHook = [](std::string_view to, std::string_view subject, std::string_view text,
                                       std::string_view html) {
  return sendSMTPMailHTMLWithCC(to, {}, subject, text, html);
};

MailHook dailyReportMailHook = [](std::string_view to, std::string_view subject, std::string_view text,
                                  std::string_view html) {
  return sendSMTPMailHTMLWithCC(to, {}, subject, text, html);
};

CCMailHook autoDeployMailHook = [](std::string_view to, std::span<const std::string> cc, std::string_view subject,
                                   std::string_view text, std::string_view html) {
  return sendSMTPMailHTMLWithCC(to, cc, subject, text, html);
};

}  // namespace tolvane
