// Login sessions of the NAS: a random 128-bit token kept by the browser in a
// cookie; the store keeps only the token's SHA-256, one root-only file per
// session.
#pragma once

#include <stdint.h>

extern "C" {

#define NAS_STATE_DIR "/var/lib/nas"
#define SESSION_STORE_DIR NAS_STATE_DIR "/sessions"
#define SESSION_COOKIE_NAME "nas_sid"

// Creates a session of user for app ("*" for every app) lasting ttl seconds;
// its token (32 hex digits) goes into token (33 bytes). 0 on success.
int Session_Create(const char *user, const char *app, int64_t ttl, char token[33]);
// 0 when token names a live session valid for app.
int Session_Check(const char *token, const char *app);
// Removes the session of token; 0 when it is gone.
int Session_Revoke(const char *token);
// Removes every expired session; the number removed.
int Session_Purge_Expired(void);

}
