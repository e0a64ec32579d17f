// The Cloudflare cache purge: empties the whole cache of the zone this
// server is configured for, through Cloudflare's API (version 4).
#pragma once

#include <string>
#include <string_view>

#include "base/http/request.h"
#include "base/http/response.h"

namespace tolvane {

// POST /api/cloudflare/purge ("shell:write"). Always answers HTTP 200;
// `success` and `error` tell the outcome. The call to Cloudflare is bounded
// by 20 s and not by the caller's request: a client that leaves does not
// cancel a purge half sent.
void purgeCloudflareCache(base::http::ResponseWriter& w, base::http::Request& r);

}  // namespace tolvane
