/*
 * Keeps the Manager's one cloud provider profile: checks it, encrypts it, stores it as a metadata
 * value and serves it to the admin API. An update loads the stored profile, fills the credentials
 * the request left blank, validates the outcome, then seals and saves it. Reading goes the other
 * way, from metadata through the envelope and decryption to the struct. Responses are built from a
 * status that carries a credential hint and the target, not the secrets. The "unmanaged" choice is
 * not saved by the update handler: it deletes the stored value, and a missing value reads as not
 * configured.
 */
#include "cloud/cloud_provider_config.h"

#include <boost/url/parse.hpp>
#include <chrono>

#include "base/crypto/crypto.h"
#include "base/log.h"
#include "base/text/quote.h"
#include "base/text/strings.h"
#include "base/text/time.h"
#include "server/api_request.h"
#include "server/api_response.h"
#include "server/env.h"
#include "server/init_tables.h"
#include "store/user_store.h"

namespace tolvane {

// Callers branch on these kinds, not on the message. The two key errors become a 503, and "not
// set" is a normal state: a plain status when reading, an empty starting point when updating.
const base::ErrorKind errCloudCredentialKeyMissing{"cloud credential key missing"};
const base::ErrorKind errCloudCredentialKeyInvalid{"cloud credential key invalid"};
const base::ErrorKind errCloudProviderNotSet{"cloud provider configuration is not set"};

namespace {

namespace crypto = base::crypto;
namespace text = base::text;

// Authenticated with every profile and never stored: a profile sealed for
// another purpose, or by another program with the same key, does not open.
constexpr std::string_view kSealLabel = "tolvane-cloud-provider-1";
// The label takes part in the authentication of each stored profile, so changing even one
// character makes existing profiles impossible to open.
static_assert(kSealLabel.size() == 24);

// The seal result is the nonce followed by the ciphertext. Sealing splits it at this length and
// opening checks the length before joining the two again.
constexpr std::size_t kNonceSize = 12;

constexpr std::string_view kKeyMissing = "TOLVANE_CLOUD_CREDENTIAL_KEY is not configured";
constexpr std::string_view kKeyInvalid = "TOLVANE_CLOUD_CREDENTIAL_KEY must decode to exactly 32 bytes";

// Names must match exactly, in this case and spelling. A name added here also needs its own branch
// in mergeCloudProviderConfig, whose final else handles Proxmox and would otherwise take it.
const std::vector<std::string_view> kKnownProviders = {"unmanaged",    "aws_ec2", "aws_lightsail",
                                                       "digitalocean", "linode",  "proxmox"};

base::Error wrapf(std::string prefix, base::Error cause) {
  return base::Error::wrapPrefix(prefix, std::move(cause));
}

std::string trimmed(std::string_view s) { return std::string(text::trimSpace(s)); }

// Proxmox API address: an HTTPS origin, returned without its path.
base::Result<std::string> proxmoxOrigin(std::string_view raw) {
  const std::string value = trimmed(raw);
  constexpr std::string_view invalid =
      "Proxmox API URL must be an HTTPS origin without credentials, query, or fragment";
  // The parse result is a view into value, so value has to live until the origin has been built.
  auto parsed = boost::urls::parse_uri(value);
  if (!parsed) return base::fail(std::string(invalid));
  const auto& u = *parsed;
  const std::string scheme = text::toLower(std::string_view(u.scheme()));
  if (scheme != "https" || u.encoded_host().empty() || u.has_userinfo() || u.has_query() || u.has_fragment()) {
    return base::fail(std::string(invalid));
  }
  const std::string_view path = u.encoded_path();
  // A lone slash is accepted and dropped, so an address with and without it is stored as the same
  // origin. Host and port are kept as given; the scheme is stored in lower case.
  if (!path.empty() && path != "/") return base::fail(std::string(invalid));
  return scheme + "://" + std::string(std::string_view(u.encoded_host_and_port()));
}

// Trims and checks the profile in place. After a failure some fields may already hold their
// trimmed values, so the caller must discard the struct, as mergeCloudProviderConfig does with its
// local copy.
base::Result<void> validateAWS(awsCloudProviderConfig& c, bool ec2) {
  auto keyID = boundedProviderValue(c.access_key_id, "AWS access key ID", 256);
  if (!keyID) return base::fail(std::move(keyID.error()));
  auto secret = boundedProviderValue(c.secret_access_key, "AWS secret access key", 2048);
  if (!secret) return base::fail(std::move(secret.error()));
  const std::string region = trimmed(c.region);
  if (region.empty() || region.size() > 32 || !matchesPattern(SharedPattern::awsRegion, region)) {
    return base::fail("AWS region is invalid");
  }
  // An empty token is accepted, as long-term keys have none. It is checked only for length and is
  // not trimmed, in line with the signer, which sends it as it is.
  if (c.session_token.size() > 8192) return base::fail("AWS session token is too long");
  c.access_key_id = std::move(*keyID);
  c.secret_access_key = std::move(*secret);
  c.region = region;
  if (ec2) {
    const std::string group = trimmed(c.security_group_id);
    if (!matchesPattern(SharedPattern::ec2SecurityGroup, group)) {
      return base::fail("AWS EC2 security group ID is invalid");
    }
    c.security_group_id = group;
    // EC2 and Lightsail share one struct. The target of the other kind is cleared, so a stored
    // profile names either a security group or an instance, whatever the request also sent.
    c.instance_name.clear();
  } else {
    const std::string name = trimmed(c.instance_name);
    if (name.empty() || name.size() > 255 || !matchesPattern(SharedPattern::cloudInstanceName, name)) {
      return base::fail("AWS Lightsail instance name is invalid");
    }
    c.instance_name = name;
    c.security_group_id.clear();
  }
  return {};
}

base::Result<void> validateDigitalOcean(digitalOceanCloudProviderConfig& c) {
  auto token = boundedProviderValue(c.api_token, "DigitalOcean API token", 2048);
  if (!token) return base::fail(std::move(token.error()));
  const std::string firewall = trimmed(c.firewall_id);
  if (!matchesPattern(SharedPattern::digitalOceanFirewall, firewall)) {
    return base::fail("DigitalOcean firewall ID must be a UUID");
  }
  c.api_token = std::move(*token);
  c.firewall_id = firewall;
  return {};
}

base::Result<void> validateLinode(linodeCloudProviderConfig& c) {
  auto token = boundedProviderValue(c.api_token, "Linode API token", 2048);
  if (!token) return base::fail(std::move(token.error()));
  if (c.firewall_id <= 0) return base::fail("Linode firewall ID must be positive");
  c.api_token = std::move(*token);
  return {};
}

// Works on local copies and assigns them only after the last check, so a refused profile is left
// unchanged.
base::Result<void> validateProxmox(proxmoxCloudProviderConfig& c) {
  auto origin = proxmoxOrigin(c.api_url);
  if (!origin) return base::fail(std::move(origin.error()));
  const std::string tokenID = trimmed(c.token_id);
  if (tokenID.empty() || tokenID.size() > 256 || tokenID.find('!') == std::string::npos) {
    return base::fail("Proxmox token ID must use user@realm!token format");
  }
  auto secret = boundedProviderValue(c.token_secret, "Proxmox token secret", 2048);
  if (!secret) return base::fail(std::move(secret.error()));
  const std::string scope = text::toLower(text::trimSpace(c.scope));
  if (scope != "cluster" && scope != "node" && scope != "qemu" && scope != "lxc") {
    return base::fail("Proxmox scope must be cluster, node, qemu, or lxc");
  }
  std::string node;
  // A cluster-wide scope has no node, so one sent along is dropped without being checked and the
  // stored node is empty.
  if (scope != "cluster") {
    node = trimmed(c.node);
    if (node.empty() || node.size() > 255 || !matchesPattern(SharedPattern::cloudInstanceName, node)) {
      return base::fail("Proxmox node is invalid");
    }
  }
  int64_t vmID = 0;
  // The ID counts only for a single guest and must then lie between 100 and 999999999, both
  // included. For the other scopes it is stored as 0: scope "node" with ID 105 keeps no ID.
  if (scope == "qemu" || scope == "lxc") {
    if (c.vm_id < 100 || c.vm_id > 999'999'999) return base::fail("Proxmox VM/container ID is invalid");
    vmID = c.vm_id;
  }
  c.api_url = std::move(*origin);
  c.token_id = tokenID;
  c.token_secret = std::move(*secret);
  c.scope = scope;
  c.node = std::move(node);
  c.vm_id = vmID;
  return {};
}

std::string nowRFC3339Nano() { return text::formatRFC3339Nano(std::chrono::system_clock::now()); }

// The hint of an identifying credential: never the whole of it.
std::string credentialSuffix(std::string_view value) {
  const std::string_view v = text::trimSpace(value);
  if (v.empty()) return "";
  // The last four characters are shown only when there are more than four: "AKIDEXAMPLE" gives
  // four bullets and "MPLE". A value of exactly four would be revealed whole, so it yields
  // "configured".
  if (v.size() > 4) return "\u2022\u2022\u2022\u2022" + std::string(v.substr(v.size() - 4));
  return "configured";
}

// What the rule editor may offer for a provider. "unmanaged" gets the struct's defaults; any other
// name gets the common set, and the two AWS kinds add ICMPv6 and "all" to the protocols.
cloudFirewallCapabilities capabilitiesOf(std::string_view provider) {
  cloudFirewallCapabilities c;
  if (provider == "unmanaged") return c;
  c.inbound_rules = c.allow_all_sources = c.multiple_sources = c.ipv6 = c.port_ranges = c.all_ports = true;
  c.maximum_sources_hint = 64;
  if (provider == "aws_ec2" || provider == "aws_lightsail") {
    c.protocols = {"tcp", "udp", "icmp", "icmpv6", "all"};
  } else {
    c.protocols = {"tcp", "udp", "icmp"};
  }
  return c;
}

// Needs no encryption key, so a profile can be removed even when it can no longer be opened.
// Deleting when nothing is stored succeeds too.
base::Result<void> removeStoredCloudProviderConfig(const base::Context& ctx, const SQLUserStore& store) {
  auto done = store.db->exec(ctx, "DELETE FROM app_metadata WHERE meta_key = ?", std::string(kCloudProviderMetadataKey));
  if (!done) return base::fail(std::move(done.error()));
  return {};
}

bool isKeyError(const base::Error& err) {
  return err.isOrWraps(errCloudCredentialKeyMissing) || err.isOrWraps(errCloudCredentialKeyInvalid);
}

SQLUserStore* storeOrNull() { return userStore(); }

}  // namespace

// Returns a trimmed copy, and the limit applies to that copy: surrounding blanks do not count, and
// a value of blanks alone is reported as missing. Callers store the returned text in place of the
// input.
base::Result<std::string> boundedProviderValue(std::string_view value, std::string_view label, std::size_t limit) {
  std::string v = trimmed(value);
  if (v.empty()) return base::fail(fmt::format("{} is required", label));
  if (v.size() > limit) return base::fail(fmt::format("{} must be {} characters or fewer", label, limit));
  return v;
}

// Accepts the key in four base64 forms or in hex and takes the first reading that gives 32 bytes.
base::Result<std::string> cloudCredentialKey() {
  const std::string raw = appEnv("TOLVANE_CLOUD_CREDENTIAL_KEY");
  if (raw.empty()) return base::fail(errCloudCredentialKeyMissing, std::string(kKeyMissing));
  for (auto alphabet : {crypto::Base64::standard, crypto::Base64::rawStandard, crypto::Base64::url,
                        crypto::Base64::rawUrl}) {
    auto decoded = crypto::base64Decode(raw, alphabet);
    // The length has to be part of the test, not only the decoding. A key of 64 hex digits is also
    // well-formed base64, but decodes to 48 bytes; it is passed over here and read correctly as
    // hex below.
    if (decoded && decoded->size() == 32) return std::move(*decoded);
  }
  if (auto decoded = crypto::hexDecode(raw); decoded && decoded->size() == 32) return std::move(*decoded);
  return base::fail(errCloudCredentialKeyInvalid, std::string(kKeyInvalid));
}

base::Result<std::string> sealCloudProviderConfig(std::string_view key, const storedCloudProviderConfig& config) {
  const std::string plain = base::json::encode(config);
  if (key.size() != 32) {
    return base::fail(wrapf("initialize provider encryption", base::Error("crypto/aes: invalid key size")));
  }
  auto sealed = crypto::seal(key, plain, kSealLabel);
  if (!sealed) return base::fail(wrapf("generate provider encryption nonce", std::move(sealed.error())));
  sealedCloudProviderConfig envelope;
  // Nonce and ciphertext are stored as separate fields, both in unpadded base64. Opening must use
  // the same alphabet.
  envelope.nonce = crypto::base64Encode(std::string_view(*sealed).substr(0, kNonceSize), crypto::Base64::rawStandard);
  envelope.ciphertext = crypto::base64Encode(std::string_view(*sealed).substr(kNonceSize), crypto::Base64::rawStandard);
  return base::json::encode(envelope);
}

base::Result<storedCloudProviderConfig> openCloudProviderConfig(std::string_view sealedText, std::string_view key) {
  sealedCloudProviderConfig envelope;
  // Cleared before decoding, so that a text without a version ends up as 0 and is refused below,
  // and does not pass on a value the struct started with.
  envelope.version = 0;
  if (auto decoded = base::json::decode(sealedText, envelope); !decoded) {
    return base::fail(wrapf("decode sealed provider configuration", std::move(decoded.error())));
  }
  if (envelope.version != 1) {
    return base::fail(fmt::format("unsupported provider configuration version {}", envelope.version));
  }
  auto nonce = crypto::base64Decode(envelope.nonce, crypto::Base64::rawStandard);
  if (!nonce) return base::fail(wrapf("decode provider encryption nonce", std::move(nonce.error())));
  auto ciphertext = crypto::base64Decode(envelope.ciphertext, crypto::Base64::rawStandard);
  if (!ciphertext) return base::fail(wrapf("decode provider ciphertext", std::move(ciphertext.error())));
  if (key.size() != 32) {
    return base::fail(wrapf("initialize provider decryption", base::Error("crypto/aes: invalid key size")));
  }
  // The parts are joined before opening, which leaves no mark between them. A nonce of another
  // length would shift the boundary and mix its bytes with the ciphertext.
  if (nonce->size() != kNonceSize) {
    return base::fail(wrapf("decrypt provider configuration", base::Error("cipher: incorrect nonce length given to GCM")));
  }
  auto plain = crypto::open(key, *nonce + *ciphertext, kSealLabel);
  if (!plain) return base::fail(wrapf("decrypt provider configuration", std::move(plain.error())));
  storedCloudProviderConfig config;
  if (auto decoded = base::json::decode(*plain, config); !decoded) {
    return base::fail(wrapf("decode provider configuration", std::move(decoded.error())));
  }
  return config;
}

// Looks for the value before asking for the key. A Manager without a profile therefore reports
// "not set" even when no key is configured, and the key matters only once there is something to
// open.
base::Result<storedCloudProviderConfig> loadStoredCloudProviderConfig(const base::Context& ctx,
                                                                      const SQLUserStore& store) {
  auto value = store.metadata(ctx, kCloudProviderMetadataKey);
  if (!value) return base::fail(std::move(value.error()));
  if (!*value) return base::fail(errCloudProviderNotSet, "cloud provider configuration is not set");
  auto key = cloudCredentialKey();
  if (!key) return base::fail(std::move(key.error()));
  return openCloudProviderConfig(**value, *key);
}

// The write comes last, so a missing key or a failed encryption leaves the profile stored before
// as it was.
base::Result<void> saveStoredCloudProviderConfig(const base::Context& ctx, const SQLUserStore& store,
                                                 const storedCloudProviderConfig& config) {
  auto key = cloudCredentialKey();
  if (!key) return base::fail(std::move(key.error()));
  auto sealed = sealCloudProviderConfig(*key, config);
  if (!sealed) return base::fail(std::move(sealed.error()));
  return store.setMetadata(ctx, kCloudProviderMetadataKey, *sealed);
}

// Builds the profile to store from a request and, when there is one, the stored profile. Blank
// credentials are taken from the stored one, so an administrator can change a region or firewall
// without typing the secret again; targets must come with the request.
base::Result<storedCloudProviderConfig> mergeCloudProviderConfig(const cloudProviderConfigRequest& request,
                                                                 const storedCloudProviderConfig* stored) {
  const std::string& provider = request.provider;
  if (std::find(kKnownProviders.begin(), kKnownProviders.end(), provider) == kKnownProviders.end()) {
    return base::fail("unsupported provider " + text::quote(provider));
  }
  const bool anyBlock = request.aws || request.digitalocean || request.linode || request.proxmox;
  storedCloudProviderConfig out;
  out.provider = provider;
  if (provider == "unmanaged") {
    if (anyBlock) return base::fail("self-managed provider cannot include cloud credentials");
    out.updated_at = nowRFC3339Nano();
    return out;
  }
  // Credentials carry over only within the same provider name. Going from aws_ec2 to aws_lightsail
  // counts as a change although both use the aws block, so the keys must be entered again.
  const bool sameProvider = stored != nullptr && stored->provider == provider;
  if (provider == "aws_ec2" || provider == "aws_lightsail") {
    if (!request.aws || request.digitalocean || request.linode || request.proxmox) {
      return base::fail("aws details are required and must be the only provider details");
    }
    awsCloudProviderConfig c = *request.aws;
    if (sameProvider && stored->aws) {
      // An ID of blanks alone counts as left out and is filled in. A secret is filled in only when
      // it is truly empty; one of blanks is kept and then refused by the validation.
      if (text::trimSpace(c.access_key_id).empty()) c.access_key_id = stored->aws->access_key_id;
      if (c.secret_access_key.empty()) c.secret_access_key = stored->aws->secret_access_key;
      if (c.session_token.empty()) c.session_token = stored->aws->session_token;
    }
    // Validation runs after the filling, so carried-over values pass the same checks as new ones,
    // and a credential missing from both request and stored profile is reported as required.
    if (auto ok = validateAWS(c, provider == "aws_ec2"); !ok) return base::fail(std::move(ok.error()));
    out.aws = std::move(c);
  } else if (provider == "digitalocean") {
    if (!request.digitalocean || request.aws || request.linode || request.proxmox) {
      return base::fail("DigitalOcean details are required and must be the only provider details");
    }
    digitalOceanCloudProviderConfig c = *request.digitalocean;
    if (sameProvider && stored->digitalocean && c.api_token.empty()) c.api_token = stored->digitalocean->api_token;
    if (auto ok = validateDigitalOcean(c); !ok) return base::fail(std::move(ok.error()));
    out.digitalocean = std::move(c);
  } else if (provider == "linode") {
    if (!request.linode || request.aws || request.digitalocean || request.proxmox) {
      return base::fail("Linode details are required and must be the only provider details");
    }
    linodeCloudProviderConfig c = *request.linode;
    if (sameProvider && stored->linode && c.api_token.empty()) c.api_token = stored->linode->api_token;
    if (auto ok = validateLinode(c); !ok) return base::fail(std::move(ok.error()));
    out.linode = std::move(c);
  } else {
    if (!request.proxmox || request.aws || request.digitalocean || request.linode) {
      return base::fail("Proxmox details are required and must be the only provider details");
    }
    proxmoxCloudProviderConfig c = *request.proxmox;
    if (sameProvider && stored->proxmox) {
      if (text::trimSpace(c.token_id).empty()) c.token_id = stored->proxmox->token_id;
      if (c.token_secret.empty()) c.token_secret = stored->proxmox->token_secret;
    }
    if (auto ok = validateProxmox(c); !ok) return base::fail(std::move(ok.error()));
    out.proxmox = std::move(c);
  }
  out.updated_at = nowRFC3339Nano();
  return out;
}

cloudProviderStatus cloudProviderStatusFromConfig(const storedCloudProviderConfig* config) {
  cloudProviderStatus s;
  // Set before the early return, so the status tells whether a profile could be saved even when
  // none exists yet.
  s.persistence_ready = cloudCredentialKey().has_value();
  s.firewall = capabilitiesOf("unmanaged");
  if (config == nullptr || config->provider == "unmanaged") return s;
  s.provider = config->provider;
  s.configured = true;
  s.updated_at = config->updated_at;
  s.firewall = capabilitiesOf(config->provider);
  // The block is tested as well as the name. A profile whose block is absent still reports its
  // provider and capabilities, with no hint or target.
  if ((config->provider == "aws_ec2" || config->provider == "aws_lightsail") && config->aws) {
    s.credential_hint = credentialSuffix(config->aws->access_key_id);
    s.target.region = config->aws->region;
    s.target.security_group_id = config->aws->security_group_id;
    s.target.instance_name = config->aws->instance_name;
  } else if (config->provider == "digitalocean" && config->digitalocean) {
    s.credential_hint = credentialSuffix(config->digitalocean->api_token);
    s.target.firewall_id = config->digitalocean->firewall_id;
  } else if (config->provider == "linode" && config->linode) {
    s.credential_hint = credentialSuffix(config->linode->api_token);
    // The target field is text because DigitalOcean uses UUIDs. An ID of 0 means none and leaves
    // the field unset, rather than showing "0".
    if (config->linode->firewall_id != 0) s.target.firewall_id = std::to_string(config->linode->firewall_id);
  } else if (config->provider == "proxmox" && config->proxmox) {
    s.credential_hint = credentialSuffix(config->proxmox->token_id);
    s.target.api_url = config->proxmox->api_url;
    s.target.node = config->proxmox->node;
    s.target.scope = config->proxmox->scope;
    s.target.vm_id = config->proxmox->vm_id;
    s.target.tls_skip_verify = config->proxmox->tls_skip_verify;
  }
  return s;
}

// Turns a failure into a response. Key errors give a 503 that names the cause and are not logged
// here. For the rest the detail goes to the log, and the client gets a general 500 with only the
// action, such as "load" or "save".
void writeCloudProviderError(base::http::ResponseWriter& w, std::string_view action, const base::Error& err) {
  if (isKeyError(err)) {
    writeAPIError(w, 503, "Cloud credential encryption is not configured on this Manager");
    return;
  }
  std::string detail = err.message();
  // What failed to decrypt is never spelled out: the texts of a failed
  // opening say nothing useful to an operator and may echo stored bytes.
  if (text::toLower(detail).find("decrypt") != std::string::npos) {
    detail = "stored provider configuration could not be decrypted";
  }
  base::log::printf("cloud provider {} failed: {}", action, detail);
  writeAPIError(w, 500, fmt::format("Unable to {} cloud provider configuration", action));
}

namespace {

void writeStatus(base::http::ResponseWriter& w, std::string message, const storedCloudProviderConfig* config) {
  writeAPIData(w, 200, std::move(message), base::json::encode(cloudProviderStatusFromConfig(config)));
}

}  // namespace

void getCloudProviderConfig(base::http::ResponseWriter& w, base::http::Request& r) {
  SQLUserStore* store = storeOrNull();
  if (store == nullptr) {
    writeCloudProviderError(w, "load", base::Error("user database is not initialized"));
    return;
  }
  auto config = loadStoredCloudProviderConfig(r.context(), *store);
  if (!config) {
    // Having no profile is not a failure for a reader: the answer is a 200 with the unconfigured
    // status.
    if (config.error().isOrWraps(errCloudProviderNotSet)) {
      writeStatus(w, "", nullptr);
    } else {
      writeCloudProviderError(w, "load", config.error());
    }
    return;
  }
  writeStatus(w, "", &*config);
}

void updateCloudProviderConfig(base::http::ResponseWriter& w, base::http::Request& r) {
  cloudProviderConfigRequest request;
  if (!decodeAdminJSON(w, r, request)) return;
  SQLUserStore* store = storeOrNull();
  const std::string_view storeMissing = "user database is not initialized";
  // Handled before anything is loaded, so clearing works without an encryption key and with a
  // stored profile that cannot be opened.
  if (request.provider == "unmanaged") {
    // Called only for its checks: it refuses a request that also carries credentials. The merged
    // profile is dropped, since clearing deletes the value.
    if (auto merged = mergeCloudProviderConfig(request, nullptr); !merged) {
      writeAPIError(w, 400, merged.error().message());
      return;
    }
    if (store == nullptr) {
      writeCloudProviderError(w, "clear", base::Error(std::string(storeMissing)));
      return;
    }
    if (auto removed = removeStoredCloudProviderConfig(r.context(), *store); !removed) {
      writeCloudProviderError(w, "clear", removed.error());
      return;
    }
    writeStatus(w, "Cloud provider configuration cleared", nullptr);
    return;
  }
  if (store == nullptr) {
    writeCloudProviderError(w, "load", base::Error(std::string(storeMissing)));
    return;
  }
  std::optional<storedCloudProviderConfig> stored;
  if (auto loaded = loadStoredCloudProviderConfig(r.context(), *store); loaded) {
    stored = std::move(*loaded);
  } else if (!loaded.error().isOrWraps(errCloudProviderNotSet)) {
    writeCloudProviderError(w, "load", loaded.error());
    return;
  }
  auto merged = mergeCloudProviderConfig(request, stored ? &*stored : nullptr);
  if (!merged) {
    // Merge errors describe the administrator's own input, so their text is returned with a 400,
    // unlike storage errors.
    writeAPIError(w, 400, merged.error().message());
    return;
  }
  if (auto saved = saveStoredCloudProviderConfig(r.context(), *store, *merged); !saved) {
    writeCloudProviderError(w, "save", saved.error());
    return;
  }
  // The answer comes from the merged profile just saved, without reading it back, and so shows the
  // trimmed and carried-over values.
  writeStatus(w, "Cloud provider configuration saved on this Manager", &*merged);
}

// Deletes without loading first, so neither the key nor a readable profile is needed, and a
// repeated delete gives the same answer.
void deleteCloudProviderConfig(base::http::ResponseWriter& w, base::http::Request& r) {
  SQLUserStore* store = storeOrNull();
  if (store == nullptr) {
    writeCloudProviderError(w, "delete", base::Error("user database is not initialized"));
    return;
  }
  if (auto removed = removeStoredCloudProviderConfig(r.context(), *store); !removed) {
    writeCloudProviderError(w, "delete", removed.error());
    return;
  }
  writeStatus(w, "Cloud provider configuration deleted", nullptr);
}

}  // namespace tolvane
