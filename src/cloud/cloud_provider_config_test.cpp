#include "cloud/cloud_provider_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto/crypto.h"
#include "base/http/recorder.h"
#include "store/store_test_support.h"

namespace tolvane {
namespace {

namespace crypto = base::crypto;

// 32 bytes whose base64 holds "+" and "/" (and so "-" and "_" URL-safe).
std::string keyBytes() {
  std::string k(32, '\0');
  for (int i = 0; i < 32; ++i) k[i] = static_cast<char>(0xF8 + (i % 8));
  return k;
}

TEST(CloudCredentialKey, AcceptedForms) {
  const std::string key = keyBytes();
  struct Case {
    std::string value;
    std::string wantError;  // empty: accepted as `key`
  };
  const Case cases[] = {
      {crypto::base64Encode(key, crypto::Base64::standard), ""},  // 44 with padding
      {crypto::base64Encode(key, crypto::Base64::rawStandard), ""},  // 43 without
      {crypto::base64Encode(key, crypto::Base64::url), ""},
      {crypto::base64Encode(key, crypto::Base64::rawUrl), ""},
      {"  " + crypto::hexEncode(key) + "\n", ""},  // 64 hex digits
      {"", "TOLVANE_CLOUD_CREDENTIAL_KEY is not configured"},
      {"   ", "TOLVANE_CLOUD_CREDENTIAL_KEY is not configured"},
      {std::string(32, 'k'), "TOLVANE_CLOUD_CREDENTIAL_KEY must decode to exactly 32 bytes"},
      {crypto::hexEncode(key).substr(1), "TOLVANE_CLOUD_CREDENTIAL_KEY must decode to exactly 32 bytes"},
      {crypto::base64Encode(key.substr(1)), "TOLVANE_CLOUD_CREDENTIAL_KEY must decode to exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    ScopedEnv env{{"TOLVANE_CLOUD_CREDENTIAL_KEY", c.value}};
    auto got = cloudCredentialKey();
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().message();
      EXPECT_EQ(*got, key) << c.value;
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().message(), c.wantError) << c.value;
    }
  }
}

storedCloudProviderConfig linodeProfile() {
  storedCloudProviderConfig c;
  c.provider = "linode";
  c.linode = linodeCloudProviderConfig{.api_token = "linode-secret-token-1234", .firewall_id = 7};
  c.updated_at = "2026-12-17T10:00:00.5Z";
  return c;
}

TEST(CloudProviderSealing, OpensOnlyWhatItSealed) {
  const std::string key = keyBytes();
  auto sealed = sealCloudProviderConfig(key, linodeProfile());
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->find("linode-secret-token"), std::string::npos);
  auto envelope = nlohmann::json::parse(*sealed);
  EXPECT_EQ(envelope["version"], 1);
  EXPECT_EQ(envelope["nonce"].get<std::string>().size(), 16u);  // 12 bytes, unpadded
  EXPECT_EQ(envelope["nonce"].get<std::string>().find('='), std::string::npos);

  auto opened = openCloudProviderConfig(*sealed, key);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(base::json::encode(*opened), base::json::encode(linodeProfile()));

  auto with = [&](const std::string& member, nlohmann::json value) {
    auto e = envelope;
    e[member] = std::move(value);
    return e.dump();
  };
  std::string flipped = crypto::base64Decode(envelope["ciphertext"].get<std::string>(), crypto::Base64::rawStandard).value();
  flipped[3] ^= 1;
  // Sealed under another label: the same key and layout, other associated data.
  const std::string otherLabel = crypto::seal(key, base::json::encode(linodeProfile()), "another-24-byte-label!!!").value();
  const std::string otherLabelEnvelope =
      nlohmann::json{{"version", 1},
                     {"nonce", crypto::base64Encode(otherLabel.substr(0, 12), crypto::Base64::rawStandard)},
                     {"ciphertext", crypto::base64Encode(otherLabel.substr(12), crypto::Base64::rawStandard)}}
          .dump();
  struct Case {
    std::string name;
    std::string sealedText;
    std::string openKey;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"flipped byte", with("ciphertext", crypto::base64Encode(flipped, crypto::Base64::rawStandard)), key,
       "decrypt provider configuration: "},
      {"another key", *sealed, std::string(32, 'x'), "decrypt provider configuration: "},
      {"another label", otherLabelEnvelope, key, "decrypt provider configuration: "},
      {"version 2", with("version", 2), key, "unsupported provider configuration version 2"},
      {"padded nonce", with("nonce", envelope["nonce"].get<std::string>() + "=="), key,
       "decode provider encryption nonce: "},
      {"short nonce", with("nonce", "AAAA"), key, "decrypt provider configuration: "},
      {"not JSON", "sealed?", key, "decode sealed provider configuration: "},
  };
  for (const auto& c : cases) {
    auto got = openCloudProviderConfig(c.sealedText, c.openKey);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.wantPrefix)) << c.name << ": " << got.error().message();
  }
}

cloudProviderConfigRequest requestOf(const std::string& json) {
  cloudProviderConfigRequest r;
  auto ok = base::json::decode(json, r, {.refuseUnknown = true});
  EXPECT_TRUE(ok.has_value()) << json;
  return r;
}

TEST(CloudProviderMerge, ValidationAndCarriedSecrets) {
  const std::string aws =
      R"("aws":{"access_key_id":" AKIAEXAMPLE123 ","secret_access_key":"s3cret","region":" us-east-1 ",)"
      R"("security_group_id":"sg-0123abcd","instance_name":"web-1"})";
  const std::string proxmox = R"("proxmox":{"api_url":"HTTPS://pve.example.com:8006/","token_id":"root@pam!ci",)"
                              R"("token_secret":"px","scope":"QEMU","node":"pve1","vm_id":101})";
  storedCloudProviderConfig storedLinode = linodeProfile();
  storedCloudProviderConfig storedLightsail;
  storedLightsail.provider = "aws_lightsail";
  storedLightsail.aws = awsCloudProviderConfig{.access_key_id = "AKIAOLD", .secret_access_key = "old",
                                               .region = "us-east-1", .instance_name = "old-1"};
  storedCloudProviderConfig storedEC2;
  storedEC2.provider = "aws_ec2";
  storedEC2.aws = awsCloudProviderConfig{.access_key_id = "AKIAOLD", .secret_access_key = "old-secret",
                                         .session_token = "old-token", .region = "eu-west-1",
                                         .security_group_id = "sg-00000000"};
  struct Case {
    std::string name;
    std::string body;
    const storedCloudProviderConfig* stored;
    std::string want;  // the error, or "ok:" and the stored block's JSON
  };
  const std::vector<Case> cases = {
      {"unknown provider", R"({"provider":"gcp"})", nullptr, R"(unsupported provider "gcp")"},
      {"blank around", R"({"provider":" linode"})", nullptr, R"(unsupported provider " linode")"},
      {"capitals", R"({"provider":"Linode"})", nullptr, R"(unsupported provider "Linode")"},
      {"unmanaged with details", R"({"provider":"unmanaged","linode":{"firewall_id":1}})", nullptr,
       "self-managed provider cannot include cloud credentials"},
      {"linode without block", R"({"provider":"linode"})", nullptr,
       "Linode details are required and must be the only provider details"},
      {"two blocks", R"({"provider":"linode","linode":{"api_token":"t","firewall_id":1},)" + aws + "}", nullptr,
       "Linode details are required and must be the only provider details"},
      {"linode block for digitalocean", R"({"provider":"digitalocean","linode":{"firewall_id":5}})", &storedLinode,
       "DigitalOcean details are required and must be the only provider details"},
      {"linode keeps the stored token", R"({"provider":"linode","linode":{"firewall_id":5}})", &storedLinode,
       R"(ok:{"api_token":"linode-secret-token-1234","firewall_id":5})"},
      {"linode new without token", R"({"provider":"linode","linode":{"firewall_id":5}})", nullptr,
       "Linode API token is required"},
      {"linode firewall", R"({"provider":"linode","linode":{"api_token":"t","firewall_id":0}})", nullptr,
       "Linode firewall ID must be positive"},
      {"long token", R"({"provider":"linode","linode":{"api_token":")" + std::string(2049, 'a') + R"(","firewall_id":1}})",
       nullptr, "Linode API token must be 2048 characters or fewer"},
      {"ec2 normalised", R"({"provider":"aws_ec2",)" + aws + "}", nullptr,
       R"(ok:{"access_key_id":"AKIAEXAMPLE123","secret_access_key":"s3cret","region":"us-east-1","security_group_id":"sg-0123abcd"})"},
      {"nothing carried across providers",
       R"({"provider":"aws_ec2","aws":{"access_key_id":"AKIANEW","region":"us-east-1","security_group_id":"sg-0123abcd"}})",
       &storedLightsail, "AWS secret access key is required"},
      {"same provider keeps secrets and token",
       R"({"provider":"aws_ec2","aws":{"access_key_id":" ","region":"us-east-1","security_group_id":"sg-0123abcd"}})",
       &storedEC2,
       R"(ok:{"access_key_id":"AKIAOLD","secret_access_key":"old-secret","session_token":"old-token","region":"us-east-1","security_group_id":"sg-0123abcd"})"},
      {"blank key id", R"({"provider":"aws_ec2","aws":{"access_key_id":" ","secret_access_key":"x","region":"us-east-1"}})",
       nullptr, "AWS access key ID is required"},
      {"bad region", R"({"provider":"aws_ec2","aws":{"access_key_id":"a","secret_access_key":"x","region":"US-EAST-1"}})",
       nullptr, "AWS region is invalid"},
      {"bad group", R"({"provider":"aws_ec2","aws":{"access_key_id":"a","secret_access_key":"x","region":"us-east-1","security_group_id":"sg-12"}})",
       nullptr, "AWS EC2 security group ID is invalid"},
      {"lightsail name", R"({"provider":"aws_lightsail","aws":{"access_key_id":"a","secret_access_key":"x","region":"us-east-1","instance_name":"-bad"}})",
       nullptr, "AWS Lightsail instance name is invalid"},
      {"digitalocean uuid", R"({"provider":"digitalocean","digitalocean":{"api_token":"t","firewall_id":"1234"}})",
       nullptr, "DigitalOcean firewall ID must be a UUID"},
      {"proxmox normalised", R"({"provider":"proxmox",)" + proxmox + "}", nullptr,
       R"(ok:{"api_url":"https://pve.example.com:8006","token_id":"root@pam!ci","token_secret":"px","node":"pve1","scope":"qemu","vm_id":101})"},
      {"proxmox cluster clears", R"({"provider":"proxmox","proxmox":{"api_url":"https://pve","token_id":"a!b","token_secret":"s","scope":"cluster","node":"n","vm_id":5}})",
       nullptr, R"(ok:{"api_url":"https://pve","token_id":"a!b","token_secret":"s","scope":"cluster"})"},
      {"proxmox node scope", R"({"provider":"proxmox","proxmox":{"api_url":"https://pve","token_id":"a!b","token_secret":"s","scope":"node","node":"n","vm_id":5}})",
       nullptr, R"(ok:{"api_url":"https://pve","token_id":"a!b","token_secret":"s","node":"n","scope":"node"})"},
      {"proxmox vm low", R"({"provider":"proxmox","proxmox":{"api_url":"https://pve","token_id":"a!b","token_secret":"s","scope":"qemu","node":"n","vm_id":99}})",
       nullptr, "Proxmox VM/container ID is invalid"},
      {"proxmox vm high", R"({"provider":"proxmox","proxmox":{"api_url":"https://pve","token_id":"a!b","token_secret":"s","scope":"lxc","node":"n","vm_id":1000000000}})",
       nullptr, "Proxmox VM/container ID is invalid"},
      {"proxmox scope", R"({"provider":"proxmox","proxmox":{"api_url":"https://pve","token_id":"a!b","token_secret":"s","scope":"vm"}})",
       nullptr, "Proxmox scope must be cluster, node, qemu, or lxc"},
      {"proxmox token id", R"({"provider":"proxmox","proxmox":{"api_url":"https://pve","token_id":"root@pam","token_secret":"s","scope":"cluster"}})",
       nullptr, "Proxmox token ID must use user@realm!token format"},
  };
  for (const char* url : {"http://pve", "https://pve/api2", "https://pve?x=1", "https://pve#f", "https://u:p@pve",
                          "pve.example.com"}) {
    auto got = mergeCloudProviderConfig(
        requestOf(R"({"provider":"proxmox","proxmox":{"api_url":")" + std::string(url) +
                  R"(","token_id":"a!b","token_secret":"s","scope":"cluster"}})"),
        nullptr);
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error().message(),
              "Proxmox API URL must be an HTTPS origin without credentials, query, or fragment")
        << url;
  }
  for (const auto& c : cases) {
    auto got = mergeCloudProviderConfig(requestOf(c.body), c.stored);
    if (!c.want.starts_with("ok:")) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->version, 1);
    EXPECT_FALSE(got->updated_at.empty());
    const auto stored = nlohmann::json::parse(base::json::encode(*got));
    const std::string block = got->aws ? "aws" : got->linode ? "linode" : got->proxmox ? "proxmox" : "digitalocean";
    EXPECT_EQ(stored[block], nlohmann::json::parse(c.want.substr(3))) << c.name;
  }
}

TEST(CloudProviderStatus, HintsTargetsAndCapabilities) {
  ScopedEnv env{{"TOLVANE_CLOUD_CREDENTIAL_KEY", std::nullopt}};
  const auto none = nlohmann::json::parse(base::json::encode(cloudProviderStatusFromConfig(nullptr)));
  EXPECT_EQ(none, nlohmann::json::parse(
                      R"({"provider":"unmanaged","configured":false,"persistence_ready":false,"target":{},)"
                      R"("firewall":{"inbound_rules":false,"allow_all_sources":false,"multiple_sources":false,)"
                      R"("ipv6":false,"port_ranges":false,"all_ports":false,"protocols":[],"maximum_sources_hint":0}})"));

  const storedCloudProviderConfig profile = linodeProfile();
  auto linode = nlohmann::json::parse(base::json::encode(cloudProviderStatusFromConfig(&profile)));
  EXPECT_EQ(linode["credential_hint"], "\u2022\u2022\u2022\u20221234");
  EXPECT_EQ(linode["target"], nlohmann::json::parse(R"({"firewall_id":"7"})"));
  EXPECT_EQ(linode["firewall"]["protocols"], nlohmann::json::parse(R"(["tcp","udp","icmp"])"));
  EXPECT_EQ(linode["firewall"]["maximum_sources_hint"], 64);
  EXPECT_EQ(linode["updated_at"], "2026-12-17T10:00:00.5Z");

  storedCloudProviderConfig ec2;
  ec2.provider = "aws_ec2";
  ec2.aws = awsCloudProviderConfig{.access_key_id = "AKIA", .secret_access_key = "secret-never-shown",
                                   .region = "us-east-1", .security_group_id = "sg-0123abcd"};
  const std::string text = base::json::encode(cloudProviderStatusFromConfig(&ec2));
  EXPECT_EQ(text.find("secret-never-shown"), std::string::npos);
  auto s = nlohmann::json::parse(text);
  EXPECT_EQ(s["credential_hint"], "configured");  // 4 characters
  EXPECT_EQ(s["firewall"]["protocols"], nlohmann::json::parse(R"(["tcp","udp","icmp","icmpv6","all"])"));
  EXPECT_EQ(s["target"], nlohmann::json::parse(R"({"region":"us-east-1","security_group_id":"sg-0123abcd"})"));
}

// The three routes against a real store on each driver.
class CloudProviderAPITest : public test::StoreTest {
 protected:
  void SetUp() override {
    test::StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    (void)exchangeUserStore(std::make_unique<SQLUserStore>(store->db, store->driver));
  }
  void TearDown() override {
    (void)exchangeUserStore(nullptr);
    test::StoreTest::TearDown();
  }

  struct Reply {
    int status;
    nlohmann::json body;
  };
  static Reply call(void (*handler)(base::http::ResponseWriter&, base::http::Request&), std::string_view method,
                    std::string body = {}) {
    auto req = base::http::newRequest(method, "/api/admin/cloud-provider", std::move(body));
    req.headers().set("Content-Type", "application/json");
    base::http::ResponseRecorder rec;
    handler(rec, req);
    return {rec.status(), nlohmann::json::parse(rec.body(), nullptr, false)};
  }
  std::string storedRow() {
    auto v = store->metadata(ctx, kCloudProviderMetadataKey);
    EXPECT_TRUE(v.has_value());
    return v && *v ? **v : "";
  }

  const std::string linodeBody =
      R"({"provider":"linode","linode":{"api_token":"lin-token-abcdef-9876","firewall_id":42}})";
};

TEST_P(CloudProviderAPITest, WithoutAKey) {
  ScopedEnv env{{"TOLVANE_CLOUD_CREDENTIAL_KEY", std::nullopt}};
  auto got = call(getCloudProviderConfig, "GET");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["data"]["provider"], "unmanaged");
  EXPECT_EQ(got.body["data"]["configured"], false);
  EXPECT_EQ(got.body["data"]["persistence_ready"], false);
  EXPECT_EQ(got.body["data"]["target"], nlohmann::json::object());
  EXPECT_EQ(got.body["data"]["firewall"]["protocols"], nlohmann::json::array());

  auto put = call(updateCloudProviderConfig, "PUT", linodeBody);
  EXPECT_EQ(put.status, 503);
  EXPECT_EQ(put.body["error"], "Cloud credential encryption is not configured on this Manager");

  auto unmanaged = call(updateCloudProviderConfig, "PUT", R"({"provider":"unmanaged"})");
  EXPECT_EQ(unmanaged.status, 200);
  EXPECT_EQ(unmanaged.body["message"], "Cloud provider configuration cleared");
  auto del = call(deleteCloudProviderConfig, "DELETE");
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body["message"], "Cloud provider configuration deleted");

  auto bad = call(updateCloudProviderConfig, "PUT", R"({"provider":"unmanaged","extra":1})");
  EXPECT_EQ(bad.status, 400);
}

TEST_P(CloudProviderAPITest, SavedSealedAndNeverShown) {
  const std::string key = crypto::base64Encode(keyBytes());
  ScopedEnv env{{"TOLVANE_CLOUD_CREDENTIAL_KEY", key}};
  auto put = call(updateCloudProviderConfig, "PUT", linodeBody);
  ASSERT_EQ(put.status, 200) << put.body.dump();
  EXPECT_EQ(put.body["message"], "Cloud provider configuration saved on this Manager");
  EXPECT_EQ(put.body["data"]["credential_hint"], "\u2022\u2022\u2022\u20229876");
  EXPECT_EQ(put.body["data"]["persistence_ready"], true);
  EXPECT_EQ(put.body.dump().find("lin-token"), std::string::npos);
  EXPECT_EQ(storedRow().find("lin-token"), std::string::npos);

  // Only the firewall changes; the stored token stays.
  auto again = call(updateCloudProviderConfig, "PUT", R"({"provider":"linode","linode":{"firewall_id":5}})");
  ASSERT_EQ(again.status, 200) << again.body.dump();
  EXPECT_EQ(again.body["data"]["credential_hint"], "\u2022\u2022\u2022\u20229876");
  EXPECT_EQ(again.body["data"]["target"]["firewall_id"], "5");
  auto get = call(getCloudProviderConfig, "GET");
  EXPECT_EQ(get.body["data"]["provider"], "linode");
  EXPECT_EQ(get.body["data"]["configured"], true);

  auto wrong = call(updateCloudProviderConfig, "PUT", R"({"provider":"digitalocean","linode":{"firewall_id":5}})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["error"], "DigitalOcean details are required and must be the only provider details");

  // Another key: the profile no longer opens, and the log says so without detail.
  env.set("TOLVANE_CLOUD_CREDENTIAL_KEY", crypto::hexEncode(std::string(32, 'z')));
  {
    LogCapture log;
    auto broken = call(getCloudProviderConfig, "GET");
    EXPECT_EQ(broken.status, 500);
    EXPECT_EQ(broken.body["error"], "Unable to load cloud provider configuration");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "cloud provider load failed: stored provider configuration could not be decrypted");
    EXPECT_EQ(call(updateCloudProviderConfig, "PUT", linodeBody).status, 500);
  }
  // Deleting needs no key at all.
  env.set("TOLVANE_CLOUD_CREDENTIAL_KEY", std::nullopt);
  EXPECT_EQ(call(deleteCloudProviderConfig, "DELETE").status, 200);
  EXPECT_EQ(storedRow(), "");
  env.set("TOLVANE_CLOUD_CREDENTIAL_KEY", key);
  EXPECT_EQ(call(getCloudProviderConfig, "GET").body["data"]["configured"], false);

  // Choosing "unmanaged" removes a stored profile too.
  ASSERT_EQ(call(updateCloudProviderConfig, "PUT", linodeBody).status, 200);
  EXPECT_NE(storedRow(), "");
  EXPECT_EQ(call(updateCloudProviderConfig, "PUT", R"({"provider":"unmanaged"})").status, 200);
  EXPECT_EQ(storedRow(), "");
}

TOLVANE_INSTANTIATE_DATABASE_TEST_SUITE(CloudProviderAPITest);

}  // namespace
}  // namespace tolvane
