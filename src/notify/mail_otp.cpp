/*
 * Turns a sign-in code and the request behind it into a mail and sends it. The short sendOTPEmail
 * supplies the process-wide settings to the long one, which prepares the display strings, has
 * renderOTPEmail build both bodies and passes them to sendSMTPMailHTMLWithCC. The two formatting
 * helpers depend on nothing but their argument, so they can be tested without a clock or a server.
 */
#include "notify/mail_otp.h"

#include <chrono>

#include "base/text/strings.h"
#include "notify/email_template.h"
#include "notify/mail.h"
#include "server/tune_config.h"

namespace tolvane {

std::string humanizeDuration(base::Duration d) {
  using namespace std::chrono;
  long long m = duration_cast<minutes>(d).count();
  // The minutes are not split into hours, so 3661 seconds give m = 61 and s = 1, shown as "61 min
  // 1 sec".
  long long s = duration_cast<seconds>(d).count() % 60;
  // Has to precede the next test, or five minutes would read "5 min 0 sec".
  if (m >= 1 && s == 0) return m == 1 ? "1 minute" : fmt::format("{} minutes", m);
  if (m >= 1) return fmt::format("{} min {} sec", m, s);
  return fmt::format("{} seconds", s);
}

namespace internal {

std::string formatOTPRequestTime(const std::tm& local) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The range check keeps a bad tm_mon from indexing outside the table.
  std::string_view month = local.tm_mon >= 0 && local.tm_mon < 12 ? kMonths[local.tm_mon] : "???";
  // fmt does not accept a null character pointer, so a missing zone becomes an empty string.
  const char* zone = local.tm_zone != nullptr ? local.tm_zone : "";
  return fmt::format("{} {} {:04d}, {:02d}:{:02d} {}", local.tm_mday, month, local.tm_year + 1900, local.tm_hour,
                     local.tm_min, zone);
}

}  // namespace internal

base::Result<> sendOTPEmail(const AppConfig& app, base::Duration codeLifetime, std::string_view to,
                            std::string_view username, std::string_view code, std::string_view requestIP) {
  using namespace std::chrono_literals;
  std::string_view appName = base::text::trimSpace(app.AppName);
  if (appName.empty()) appName = "Quendrill Manager";
  std::string expiry = humanizeDuration(codeLifetime > base::Duration::zero() ? codeLifetime : base::Duration(5min));
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills a local struct, where plain localtime would share one static buffer between concurrent
  // sends.
  localtime_r(&now, &local);
  std::string requestAt = internal::formatOTPRequestTime(local);

  auto bodies = renderOTPEmail(appName, username, code, expiry, requestIP, requestAt,
                               base::text::trimSpace(app.AdminEmail));
  if (!bodies) return fail(bodies.error());
  std::string subject = fmt::format("{} verification code: {}", appName, code);
  // Text goes before HTML; both are strings, so swapping them would still compile.
  return sendSMTPMailHTMLWithCC(app.SMTP, to, {}, subject, bodies->Text, bodies->HTML);
}

base::Result<> sendOTPEmail(std::string_view to, std::string_view username, std::string_view code,
                            std::string_view requestIP) {
  return sendOTPEmail(appConfig(), tuneConfig().otpTTL, to, username, code, requestIP);
}

}  // namespace tolvane
