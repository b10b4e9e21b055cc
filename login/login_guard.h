// Slows password guessing down: failed logins are counted per user name and
// per client address, and after a few free ones each further failure makes
// the next attempt wait, 1 s doubling to 60 s. The counts live in a
// root-only folder of the platform's state, so a restart keeps them; the
// table holds a fixed number of entries, so a flood of names can't fill the
// disk, and an entry in its wait is never dropped to make room, so a flood
// can't wash a throttled name or address out of it either.
#pragma once

#include <stdint.h>

#include <string>

#include "nas_paths.h"  // LOGIN_GUARD_DIR

#define LOGIN_GUARD_FILE LOGIN_GUARD_DIR "/failures"

constexpr int kLoginFreeFailures = 5;
constexpr int64_t kLoginMaxWait = 60;  // seconds
constexpr size_t kLoginGuardEntries = 1000;
// A name or address that tried nothing for this long (seconds) starts afresh.
constexpr int64_t kLoginForgetAfter = 3600;

// Counts an attempt of user from address before its password is checked, as
// if it failed: attempts made in parallel can't outrun the count. 0 with
// *wait 0 when the attempt may go ahead; 0 with *wait the seconds left
// (rounded up) when it must wait, and is not counted: the wait of the name
// or address, or, with *crowded, until the table has room for them (it is
// full of entries in their wait). Negative errno when the count could not be
// kept.
int Count_Login_Attempt(const std::string &user, const std::string &address, int64_t *wait, bool *crowded);
// Forgets the failures of user and of address after a login that succeeded.
int Clear_Login_Failures(const std::string &user, const std::string &address);
// The key a client address counts under: an IPv4 address as it stands, an
// IPv6 address by its /64 (what one client commonly holds), anything else as
// "unknown".
std::string Login_Address_Key(const char *remote_addr);
