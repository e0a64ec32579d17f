// The in-process console of the sign-in tests with codes and password
// reset added: a real SMTP server on loopback that the console mails
// through, the settings that point at it, and a client address of the
// test's own (sent as X-Real-IP with proxy headers trusted), so the
// process-wide throttles of one test never close the keys of another.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>

#include "access/otp.h"
#include "base/log.h"
#include "e2e/auth_support.h"
#include "support/smtp_server.h"

namespace tolvane::testing {

// Log lines from any thread (deliveries log from their own), without time
// stamps.
class SharedLog {
 public:
  SharedLog() {
    base::log::setSinkForTesting([this](std::string_view line) {
      std::string text = stripLogTimes(std::string(line));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      std::lock_guard lock(mu_);
      lines_.push_back(std::move(text));
      cv_.notify_all();
    });
  }
  ~SharedLog() { base::log::setSinkForTesting({}); }
  SharedLog(const SharedLog&) = delete;
  SharedLog& operator=(const SharedLog&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(const std::string& line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // The first line starting with `prefix`, waiting up to 20 s for it.
  std::optional<std::string> waitFor(const std::string& prefix) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class OTPServerTest : public AuthServerTest {
 protected:
  // What a test changes before the console starts.
  virtual SMTPServerOptions smtpOptions() const { return {}; }
  virtual bool codesRequired() const { return true; }
  virtual bool smtpEnabled() const { return true; }

  void SetUp() override {
    smtp = std::make_unique<SMTPServer>(smtpOptions());
    auto opt = [](bool on, std::string v) { return on ? std::optional<std::string>(std::move(v)) : std::nullopt; };
    const bool mail = smtpEnabled();
    env.emplace();
    env->set("TOLVANE_SMTP_HOST", opt(mail, smtp->host()));
    env->set("TOLVANE_SMTP_PORT", opt(mail, std::to_string(smtp->port())));
    env->set("TOLVANE_SMTP_USERNAME", opt(mail, "mailer@example.com"));
    env->set("TOLVANE_SMTP_PASSWORD", opt(mail, "s3cret"));
    env->set("TOLVANE_SMTP_FROM_EMAIL", std::nullopt);
    env->set("TOLVANE_APP_NAME", "Tolvane");
    env->set("TOLVANE_OTP_REQUIRED", codesRequired() ? "true" : "false");
    env->set("TOLVANE_OTP_BYPASS_EMAIL", std::nullopt);
    env->set("TOLVANE_OTP_LOG_CODES", std::nullopt);
    env->set("TOLVANE_TRUST_PROXY_HEADERS", "true");
    static std::atomic<int> next{0};
    const int n = next++;
    clientIP = "198.18." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
    AuthServerTest::SetUp();
  }

  void TearDown() override {
    AuthServerTest::TearDown();
    internal::resetOTPClockForTesting();
    env.reset();
    (void)loadEnvironmentConfig();
  }

  HeaderList client() const { return {{"X-Real-IP", clientIP}}; }

  Reply signIn(const std::string& user, const std::string& password) { return login(user, password, client()); }
  Reply post(std::string_view target, const base::json::Value& body) {
    return call("POST", target, client(), base::json::encode(body));
  }
  Reply verify(const std::string& challenge, const std::string& code) {
    return post("/api/auth/otp/verify", base::json::Value::object().set("challenge", challenge).set("code", code));
  }
  Reply resend(const std::string& challenge) {
    return post("/api/auth/otp/resend", base::json::Value::object().set("challenge", challenge));
  }

  static std::string dataText(const Reply& r, std::string_view key) {
    const base::json::Value* v = r.data(key);
    return v && v->asString() ? std::string(*v->asString()) : std::string();
  }
  static bool restart(const Reply& r) {
    const base::json::Value* v = r.data("restart");
    return v && v->asBool().value_or(false);
  }

  // The `n`th message (from 1) the SMTP server accepted, waiting up to 20 s
  // for it: mail goes out in the background.
  std::optional<ReceivedMessage> awaitMail(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      auto got = smtp->messages();
      if (got.size() >= n) return got[n - 1];
      base::Context::background().waitFor(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // The code in the subject of the `n`th message.
  std::string awaitCode(size_t n) {
    auto m = awaitMail(n);
    if (!m) return "<no mail>";
    std::smatch match;
    static const std::regex subject("\r\nSubject: Tolvane verification code: ([0-9]{6})\r\n");
    return std::regex_search(m->data, match, subject) ? match[1].str() : "<no code>";
  }

  std::optional<ScopedEnv> env;
  std::unique_ptr<SMTPServer> smtp;
  std::string clientIP;
};

}  // namespace tolvane::testing
