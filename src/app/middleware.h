// The wrappers every request passes before the router, outermost first:
// the identity-header scrub, the audit recorder, the security headers, the
// origin policy and response compression.
//
// None of them authenticates (the guards do) and none of the response
// wrappers offers flushing or taking over the connection; WebSocket
// handshakes pass without being wrapped.
#pragma once

#include "base/http/response.h"

namespace tolvane {

// Removes any client-sent "X-Username" and "X-Role" before anything else
// runs, so no handler, guarded or not, sees a forged identity; the guards
// set them from the session on admission.
base::http::Handler dropClientIdentityHeaders(base::http::Handler next);

// For POST, PUT, PATCH and DELETE under "/api/" but not "/api/auth/":
// serves the request through a status recorder, then writes one audit row
// naming the session's user ("anonymous" without one), the lower-cased
// method and path, the status and the client address. Other requests pass
// untouched.
base::http::Handler auditMiddleware(base::http::Handler next);
// True exactly for the requests the audit recorder records.
bool isAuditableRequest(const base::http::Request& request);

// Sets "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
// "Referrer-Policy: no-referrer", "Cache-Control: no-store" on everything
// under /api/auth/ (sign-in replies carry tokens), and HSTS when the request
// came over TLS or through a trusted proxy that says "X-Forwarded-Proto:
// https".
base::http::Handler securityHeaders(base::http::Handler next);

// Answers preflights (any OPTIONS request: 200 with an empty body when the
// origin is allowed) and refuses disallowed origins with 403 "origin not
// allowed"; allowed requests get the CORS headers and go on.
base::http::Handler enableCORS(base::http::Handler next);

// Compresses the reply with gzip when "Accept-Encoding" contains "gzip"
// (case-sensitive substring) and the request is not a WebSocket handshake.
// Replies without a body, 204, 304 and 1xx replies are left uncompressed.
base::http::Handler gzipMiddleware(base::http::Handler next);

// The whole chain around `router`: gzip innermost, then the origin policy,
// the security headers, the audit recorder, and the identity-header scrub
// outermost.
base::http::Handler buildMiddlewareChain(base::http::Handler router);

}  // namespace tolvane
