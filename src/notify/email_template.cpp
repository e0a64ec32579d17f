/*
 * Builds the HTML and plain-text bodies of the e-mail that carries a sign-in code.
 * renderOTPEmail() gathers its arguments into one otpEmailData and gives it to both renderers, so
 * the two bodies show the same values. The HTML side escapes every inserted value, while the text
 * side inserts them as they are. Both leave out the IP line and the support phrase when those
 * values are empty. The wording is written out twice, so a change to one body usually belongs in
 * the other too.
 */
#include "notify/email_template.h"

#include "base/text/strings.h"
#include "notify/html_body.h"

namespace tolvane {
namespace {

// The first UTF-8 character of s (a stray byte counts as U+FFFD), or "".
std::string_view firstCharacter(std::string_view s) {
  // An empty name gives an empty badge in the header.
  if (s.empty()) return {};
  const base::text::DecodedRune first = base::text::decodeRune(s, 0);
  if (!first.valid) return "\xEF\xBF\xBD";
  // Cuts by the decoded length and not by one byte: a name starting with "É" yields both of its
  // bytes, where a single byte would be broken UTF-8. The result points into s, so s must outlive
  // it.
  return s.substr(0, static_cast<size_t>(first.size));
}

// The palette shared with the console's pages.
#define CLR_BG "#f4ede2"
// These are macros because the compiler joins neighbouring string literals, which puts the colours
// straight into the markup. A string variable could not be placed between the literals that way.
#define CLR_CARD "#ffffff"
#define CLR_BORDER "#efe7da"
#define CLR_PANEL "#fdfaf6"
// Serves both as the text colour and as the background of the header band, so changing it affects
// both.
#define CLR_INK "#211d1a"
#define CLR_MUTED "#6f655b"
#define CLR_FAINT "#9a8f82"
#define CLR_ACCENT "#f97316"
// Font names are in single quotes because the lists end up inside double-quoted style attributes,
// which a double quote would close early.
#define FONT_SANS "-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,Helvetica,Arial,sans-serif"
#define FONT_MONO "ui-monospace,SFMono-Regular,Menlo,Consolas,'Liberation Mono',monospace"

// Fixed markup goes through raw() and values through esc(). A new value must use esc() too, or a
// "<" in a user name would be read as a tag.
std::string renderOTPHTML(const otpEmailData& d) {
  // Sizes the body from 6144 for the fixed markup plus twice the length of the values, leaving
  // room for escaping. The name is counted four times and the code twice because they recur. With
  // a 7-byte name, a 5-byte user name, a 6-byte code and no support contact this gives 6144 + 2 *
  // (28 + 5 + 12) = 6234.
  HtmlBody h(6144 + 2 * (d.AppName.size() * 4 + d.Username.size() + d.Code.size() * 2 + d.SupportTo.size()));
  // The hidden block at the top of the body is what many mail clients show as the preview beside
  // the subject, so the code can be read without opening the message. Layout tables and inline
  // styles are used because mail clients often ignore style sheets.
  h.raw("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>")
      .esc(d.AppName)
      .raw(" verification code</title>\n</head>\n"
           "<body style=\"margin:0;padding:0;background:" CLR_BG ";color:" CLR_INK ";font-family:" FONT_SANS ";\">\n"
           "<div style=\"display:none;max-height:0;overflow:hidden;opacity:0;\">Your verification code is ")
      .esc(d.Code)
      .raw(". It expires in ")
      .esc(d.ExpiryText)
      .raw(".</div>\n"
           "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"background:" CLR_BG
           ";padding:32px 12px;\">\n<tr><td align=\"center\">\n"
           "<table role=\"presentation\" width=\"600\" cellpadding=\"0\" cellspacing=\"0\" style=\"width:600px;"
           "max-width:100%;background:" CLR_CARD ";border:1px solid " CLR_BORDER ";border-radius:14px;overflow:hidden;\">\n"
           "<tr><td style=\"background:" CLR_INK ";padding:18px 28px;\">\n"
           "<table role=\"presentation\" cellpadding=\"0\" cellspacing=\"0\"><tr>\n"
           "<td style=\"width:36px;height:36px;background:" CLR_ACCENT ";border-radius:9px;color:#ffffff;"
           "font-size:18px;font-weight:700;text-align:center;vertical-align:middle;\">")
      .esc(firstCharacter(d.AppName))
      .raw("</td>\n<td style=\"padding-left:12px;color:#ffffff;font-size:16px;font-weight:600;\">")
      .esc(d.AppName)
      .raw("</td>\n</tr></table>\n</td></tr>\n"
           "<tr><td style=\"padding:32px 28px 8px;\">\n"
           "<h1 style=\"margin:0 0 12px;font-size:22px;line-height:1.3;color:" CLR_INK ";\">Confirm it&rsquo;s you</h1>\n"
           "<p style=\"margin:0;font-size:15px;line-height:1.6;color:" CLR_INK ";\">Hi <strong>")
      .esc(d.Username)
      .raw("</strong>, use the code below to finish signing in.</p>\n"
           "</td></tr>\n"
           "<tr><td style=\"padding:16px 28px;\">\n"
           "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"background:" CLR_PANEL
           ";border:1px solid " CLR_BORDER ";border-radius:12px;\">\n"
           "<tr><td align=\"center\" style=\"padding:22px 16px;\">\n"
           "<div style=\"font-size:12px;letter-spacing:1px;text-transform:uppercase;color:" CLR_FAINT
           ";\">Verification code</div>\n"
           "<div style=\"margin:10px 0;font-family:" FONT_MONO ";font-size:34px;font-weight:700;letter-spacing:10px;color:" CLR_INK
           ";\">")
      .esc(d.Code)
      .raw("</div>\n<div style=\"font-size:13px;color:" CLR_MUTED ";\">Expires in ")
      .esc(d.ExpiryText)
      .raw("</div>\n</td></tr>\n</table>\n</td></tr>\n"
           "<tr><td style=\"padding:8px 28px;\">\n"
           "<table role=\"presentation\" width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" style=\"font-size:14px;\">\n"
           "<tr><td style=\"padding:6px 0;width:120px;color:" CLR_MUTED ";\">Requested</td><td style=\"padding:6px 0;color:" CLR_INK
           ";\">")
      .esc(d.RequestAt)
      .raw("</td></tr>\n");
  // The dividing line is the top border of this row, so it disappears together with the row when
  // there is no address.
  if (!d.RequestIP.empty()) {
    h.raw("<tr><td style=\"padding:6px 0;width:120px;color:" CLR_MUTED
          ";border-top:1px solid " CLR_BORDER ";\">IP address</td><td style=\"padding:6px 0;color:" CLR_INK
          ";border-top:1px solid " CLR_BORDER ";font-family:" FONT_MONO ";\">")
        .esc(d.RequestIP)
        .raw("</td></tr>\n");
  }
  // The last sentence is left without its full stop. The next statement may add to it, and the one
  // after begins with the stop. With "the help desk" it reads "Change it soon and let the help
  // desk know."
  h.raw("</table>\n</td></tr>\n"
        "<tr><td style=\"padding:16px 28px 28px;\">\n"
        "<div style=\"border-left:4px solid " CLR_ACCENT ";background:" CLR_PANEL ";padding:12px 16px;border-radius:0 8px 8px 0;"
        "font-size:14px;line-height:1.6;color:" CLR_INK ";\">\n"
        "<strong>Didn&rsquo;t try to sign in?</strong><br>\n"
        "Someone may have your password. Change it soon");
  if (!d.SupportTo.empty()) h.raw(" and let ").esc(d.SupportTo).raw(" know");
  h.raw(". The code alone cannot be used to access your account.\n</div>\n</td></tr>\n"
        "<tr><td style=\"padding:16px 28px;border-top:1px solid " CLR_BORDER ";font-size:12px;line-height:1.6;color:" CLR_FAINT
        ";\">\n"
        "This is an automated message; replies to it are not monitored.<br>\n")
      .esc(d.AppName)
      .raw(" will never ask you for this code by phone, chat or e-mail reply.\n</td></tr>\n"
           "</table>\n</td></tr>\n</table>\n</body>\n</html>\n");
  return h.take();
}

// Nothing is escaped here, because a plain-text reader would show an entity such as &amp;
// literally.
std::string renderOTPText(const otpEmailData& d) {
  std::string t;
  // Reserving only saves reallocations. The expiry text is not counted, and the string still grows
  // if the estimate falls short.
  t.reserve(640 + 2 * d.AppName.size() + d.Username.size() + d.Code.size() + d.SupportTo.size() +
            d.RequestAt.size() + d.RequestIP.size());
  // The three escaped bytes are a dash in UTF-8, so this body has to be sent as UTF-8 even when
  // all the values are ASCII.
  t.append(d.AppName).append(" \xE2\x80\x94 verification code\n\n");
  t.append("Hi ").append(d.Username).append(", use the code below to finish signing in.\n\n");
  t.append("    ").append(d.Code).append("\n\n");
  t.append("It expires in ").append(d.ExpiryText).append(".\n\n");
  t.append("Requested: ").append(d.RequestAt).append("\n");
  if (!d.RequestIP.empty()) t.append("IP address: ").append(d.RequestIP).append("\n");
  t.append("\nDidn't try to sign in? Someone may have your password. Change it soon");
  // Completes the open sentence in the same way as the HTML body; the full stop comes with the
  // next append.
  if (!d.SupportTo.empty()) t.append(" and let ").append(d.SupportTo).append(" know");
  t.append(". The code alone cannot be used to access your account.\n\n");
  t.append("---\n");
  t.append("This is an automated message; replies to it are not monitored.\n");
  t.append(d.AppName).append(" will never ask you for this code by phone, chat or e-mail reply.\n");
  return t;
}

}  // namespace

base::Result<RenderedEmail> renderOTPEmail(std::string_view appName, std::string_view username,
                                           std::string_view code, std::string_view expiryText,
                                           std::string_view requestIP, std::string_view requestAt,
                                           std::string_view supportTo) {
  // The fields are filled by position, with the IP before the request time. All seven are strings,
  // so a swapped pair would still compile and only show up in the finished mail.
  const otpEmailData data{std::string(appName),   std::string(username),  std::string(code),
                          std::string(expiryText), std::string(requestIP), std::string(requestAt),
                          std::string(supportTo)};
  // No path here returns an error: values are not checked, and an empty code or name is rendered
  // as it is.
  return RenderedEmail{renderOTPHTML(data), renderOTPText(data)};
}

}  // namespace tolvane
