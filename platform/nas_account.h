// Who may use the NAS's web apps, whose work runs as root: the members of the
// NAS's administrators group, and root itself only where the NAS's settings
// allow it. Read from "/etc/nas.conf":
//
//   [Login]
//   Admin_Group = sudo   the administrators group (default sudo)
//   Allow_Root = no      whether root may log in (default no)
#pragma once

extern "C" {

#define NAS_LOGIN_SECTION "Login"
#define NAS_ADMIN_GROUP_KEY "Admin_Group"
#define NAS_ALLOW_ROOT_KEY "Allow_Root"
#define NAS_ADMIN_GROUP_DEFAULT "sudo"

// 0 when the account user exists, is neither locked nor expired, and is an
// administrator (root: when allowed); -EPERM when it is not so; another
// negative errno when the settings or the account database can't be read.
// Needs no PAM conversation: cheap enough for every request.
int Check_Admin_Account(const char *user);
}
