// The cloud-provider profile: which provider's firewall guards this server,
// with the credentials and target through which it can be managed. One
// profile is kept, sealed with AES-256-GCM under a key from the environment
// (never stored), as the app_metadata row "cloud_provider_config_v1".
// Replies never carry a secret: only a short hint, the non-secret target
// and the provider's fixed firewall capabilities.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/json.h"

namespace tolvane {

class SQLUserStore;

// ---- records ----------------------------------------------------------------

// Used by "aws_ec2" and "aws_lightsail".
struct awsCloudProviderConfig {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // kept untrimmed
  std::string region;
  std::string security_group_id;  // aws_ec2 only
  std::string instance_name;      // aws_lightsail only
};

struct digitalOceanCloudProviderConfig {
  std::string api_token;
  std::string firewall_id;
};

struct linodeCloudProviderConfig {
  std::string api_token;
  int64_t firewall_id = 0;
};

struct proxmoxCloudProviderConfig {
  std::string api_url;  // an HTTPS origin
  std::string token_id;
  std::string token_secret;
  std::string node;
  std::string scope;
  int64_t vm_id = 0;
  bool tls_skip_verify = false;
};

// The body of PUT /api/admin/cloud-provider.
struct cloudProviderConfigRequest {
  std::string provider;
  std::optional<awsCloudProviderConfig> aws;
  std::optional<digitalOceanCloudProviderConfig> digitalocean;
  std::optional<linodeCloudProviderConfig> linode;
  std::optional<proxmoxCloudProviderConfig> proxmox;
};

// The profile before sealing; at most one block is present.
struct storedCloudProviderConfig {
  int64_t version = 1;
  std::string provider;
  std::optional<awsCloudProviderConfig> aws;
  std::optional<digitalOceanCloudProviderConfig> digitalocean;
  std::optional<linodeCloudProviderConfig> linode;
  std::optional<proxmoxCloudProviderConfig> proxmox;
  std::string updated_at;  // RFC 3339 with fraction, UTC
};

// The stored text: the nonce and the ciphertext (tag appended) in standard
// base64 without padding.
struct sealedCloudProviderConfig {
  int64_t version = 1;
  std::string nonce;
  std::string ciphertext;
};

struct cloudProviderTargetStatus {
  std::string region;
  std::string security_group_id;
  std::string instance_name;
  std::string firewall_id;  // Linode's as a decimal number
  std::string api_url;
  std::string node;
  std::string scope;
  int64_t vm_id = 0;
  bool tls_skip_verify = false;
};

struct cloudFirewallCapabilities {
  bool inbound_rules = false;
  bool allow_all_sources = false;
  bool multiple_sources = false;
  bool ipv6 = false;
  bool port_ranges = false;
  bool all_ports = false;
  std::vector<std::string> protocols;  // never null
  int64_t maximum_sources_hint = 0;
};

// The data of every successful reply.
struct cloudProviderStatus {
  std::string provider = "unmanaged";
  bool configured = false;
  bool persistence_ready = false;
  std::string credential_hint;
  cloudProviderTargetStatus target;
  cloudFirewallCapabilities firewall;
  std::string updated_at;
};

}  // namespace tolvane

template <>
struct tolvane::base::json::Fields<tolvane::awsCloudProviderConfig> {
  using T = tolvane::awsCloudProviderConfig;
  static constexpr auto list = std::make_tuple(
      field("access_key_id", &T::access_key_id, omitEmpty),
      field("secret_access_key", &T::secret_access_key, omitEmpty),
      field("session_token", &T::session_token, omitEmpty), field("region", &T::region),
      field("security_group_id", &T::security_group_id, omitEmpty),
      field("instance_name", &T::instance_name, omitEmpty));
};
template <>
struct tolvane::base::json::Fields<tolvane::digitalOceanCloudProviderConfig> {
  using T = tolvane::digitalOceanCloudProviderConfig;
  static constexpr auto list =
      std::make_tuple(field("api_token", &T::api_token, omitEmpty), field("firewall_id", &T::firewall_id));
};
template <>
struct tolvane::base::json::Fields<tolvane::linodeCloudProviderConfig> {
  using T = tolvane::linodeCloudProviderConfig;
  static constexpr auto list =
      std::make_tuple(field("api_token", &T::api_token, omitEmpty), field("firewall_id", &T::firewall_id));
};
template <>
struct tolvane::base::json::Fields<tolvane::proxmoxCloudProviderConfig> {
  using T = tolvane::proxmoxCloudProviderConfig;
  static constexpr auto list = std::make_tuple(
      field("api_url", &T::api_url), field("token_id", &T::token_id, omitEmpty),
      field("token_secret", &T::token_secret, omitEmpty), field("node", &T::node, omitEmpty),
      field("scope", &T::scope), field("vm_id", &T::vm_id, omitEmpty),
      field("tls_skip_verify", &T::tls_skip_verify, omitEmpty));
};
template <>
struct tolvane::base::json::Fields<tolvane::cloudProviderConfigRequest> {
  using T = tolvane::cloudProviderConfigRequest;
  static constexpr auto list = std::make_tuple(
      field("provider", &T::provider), field("aws", &T::aws, omitEmpty),
      field("digitalocean", &T::digitalocean, omitEmpty), field("linode", &T::linode, omitEmpty),
      field("proxmox", &T::proxmox, omitEmpty));
};
template <>
struct tolvane::base::json::Fields<tolvane::storedCloudProviderConfig> {
  using T = tolvane::storedCloudProviderConfig;
  static constexpr auto list = std::make_tuple(
      field("version", &T::version), field("provider", &T::provider), field("aws", &T::aws, omitEmpty),
      field("digitalocean", &T::digitalocean, omitEmpty), field("linode", &T::linode, omitEmpty),
      field("proxmox", &T::proxmox, omitEmpty), field("updated_at", &T::updated_at));
};
template <>
struct tolvane::base::json::Fields<tolvane::sealedCloudProviderConfig> {
  using T = tolvane::sealedCloudProviderConfig;
  static constexpr auto list = std::make_tuple(field("version", &T::version), field("nonce", &T::nonce),
                                               field("ciphertext", &T::ciphertext));
};
template <>
struct tolvane::base::json::Fields<tolvane::cloudProviderTargetStatus> {
  using T = tolvane::cloudProviderTargetStatus;
  static constexpr auto list = std::make_tuple(
      field("region", &T::region, omitEmpty), field("security_group_id", &T::security_group_id, omitEmpty),
      field("instance_name", &T::instance_name, omitEmpty), field("firewall_id", &T::firewall_id, omitEmpty),
      field("api_url", &T::api_url, omitEmpty), field("node", &T::node, omitEmpty),
      field("scope", &T::scope, omitEmpty), field("vm_id", &T::vm_id, omitEmpty),
      field("tls_skip_verify", &T::tls_skip_verify, omitEmpty));
};
template <>
struct tolvane::base::json::Fields<tolvane::cloudFirewallCapabilities> {
  using T = tolvane::cloudFirewallCapabilities;
  static constexpr auto list = std::make_tuple(
      field("inbound_rules", &T::inbound_rules), field("allow_all_sources", &T::allow_all_sources),
      field("multiple_sources", &T::multiple_sources), field("ipv6", &T::ipv6),
      field("port_ranges", &T::port_ranges), field("all_ports", &T::all_ports), field("protocols", &T::protocols),
      field("maximum_sources_hint", &T::maximum_sources_hint));
};
template <>
struct tolvane::base::json::Fields<tolvane::cloudProviderStatus> {
  using T = tolvane::cloudProviderStatus;
  static constexpr auto list = std::make_tuple(
      field("provider", &T::provider), field("configured", &T::configured),
      field("persistence_ready", &T::persistence_ready), field("credential_hint", &T::credential_hint, omitEmpty),
      field("target", &T::target), field("firewall", &T::firewall), field("updated_at", &T::updated_at, omitEmpty));
};

namespace tolvane {

// The app_metadata key of the sealed profile.
inline constexpr std::string_view kCloudProviderMetadataKey = "cloud_provider_config_v1";

// The two failures of the credential key (both answer 503).
extern const base::ErrorKind errCloudCredentialKeyMissing;  // "... is not configured"
extern const base::ErrorKind errCloudCredentialKeyInvalid;  // "... must decode to exactly 32 bytes"
// A missing profile: "cloud provider configuration is not set".
extern const base::ErrorKind errCloudProviderNotSet;

// The trimmed `value`; "<label> is required" when blank, "<label> must be
// <limit> characters or fewer" when longer than `limit` bytes.
base::Result<std::string> boundedProviderValue(std::string_view value, std::string_view label, std::size_t limit);

// TOLVANE_CLOUD_CREDENTIAL_KEY, read anew at every call: base64 (standard
// or URL-safe, padded or not) or 64 hex digits, decoding to exactly 32
// bytes.
base::Result<std::string> cloudCredentialKey();

// The sealed JSON envelope of `config`, under a fresh nonce.
base::Result<std::string> sealCloudProviderConfig(std::string_view key, const storedCloudProviderConfig& config);
// Reverses `sealCloudProviderConfig`; a wrong key, any changed byte or
// another version fails.
base::Result<storedCloudProviderConfig> openCloudProviderConfig(std::string_view sealed, std::string_view key);

// The stored profile: errCloudProviderNotSet when there is none (the key is
// not read then), the store's error, a key error, or an opening error.
base::Result<storedCloudProviderConfig> loadStoredCloudProviderConfig(const base::Context& ctx,
                                                                      const SQLUserStore& store);
// Seals `config` under the current key and stores it.
base::Result<void> saveStoredCloudProviderConfig(const base::Context& ctx, const SQLUserStore& store,
                                                 const storedCloudProviderConfig& config);

// Validates the request's provider and blocks, carrying blank secrets over
// from `stored` when it is of the same provider; the first failure's text is
// the 400 message.
base::Result<storedCloudProviderConfig> mergeCloudProviderConfig(const cloudProviderConfigRequest& request,
                                                                 const storedCloudProviderConfig* stored);

// The reply data for `config` (null: nothing stored).
cloudProviderStatus cloudProviderStatusFromConfig(const storedCloudProviderConfig* config);

// The failure reply of `action` ("load", "save", "clear", "delete"): 503
// for a key error, else 500 "Unable to <action> cloud provider
// configuration" and a log line that never repeats decryption details.
void writeCloudProviderError(base::http::ResponseWriter& w, std::string_view action, const base::Error& err);

// GET, PUT and DELETE /api/admin/cloud-provider (administrators only).
void getCloudProviderConfig(base::http::ResponseWriter& w, base::http::Request& r);
void updateCloudProviderConfig(base::http::ResponseWriter& w, base::http::Request& r);
void deleteCloudProviderConfig(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
