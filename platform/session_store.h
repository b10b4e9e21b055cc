// Login sessions of the NAS: a random 128-bit token kept by the browser in a
// cookie; the store keeps only the token's SHA-256, one root-only file per
// session.
#pragma once

#include <stdint.h>

#include "nas_paths.h"  // SESSION_STORE_DIR, NAS_STATE_DIR

extern "C" {

#define SESSION_COOKIE_NAME "nas_sid"
// Anti-forgery token: the page reads it from this cookie and sends it back in
// the request header X-NAS-CSRF (CGI variable HTTP_X_NAS_CSRF), which a
// cross-site request can't set.
#define SESSION_CSRF_COOKIE_NAME "nas_csrf"
#define SESSION_CSRF_HEADER_VAR "HTTP_X_NAS_CSRF"

// Creates a session of user for app ("*" for every app) lasting ttl seconds;
// its token (32 hex digits) goes into token (33 bytes). 0 once the session is
// on the disk.
int Session_Create(const char *user, const char *app, int64_t ttl, char token[33]);
// Same, and its anti-forgery token (32 hex digits) goes into csrf (33 bytes).
int Session_Create_With_Csrf(const char *user, const char *app, int64_t ttl, char token[33], char csrf[33]);
// 0 when token names a live session valid for app whose user may still log
// in (Check_Admin_Account); -EACCES when it does not. A session found
// expired, or whose account no longer qualifies, is removed, so neither
// setting the clock back nor giving the account its rights back revives it.
// Another negative errno: the account database could not be read, which
// refuses this check only.
int Session_Check(const char *token, const char *app);
// 0 when token names a live session valid for app and csrf is its
// anti-forgery token: what a request must carry.
int Session_Check_Request(const char *token, const char *csrf, const char *app);
// Removes the session of token; 0 once its removal is on the disk.
int Session_Revoke(const char *token);
// Removes every expired session; the number removed.
int Session_Purge_Expired(void);
}
