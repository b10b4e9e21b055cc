// The platform's fixed places, named once. Macros, so that they join other
// literals ("..." "/x") where a path is built at compile time.
#pragma once

// The NAS's own settings (interfaces, login rules, the app registry); the
// platform only reads it.
#define NAS_CONF_PATH "/etc/nas.conf"

// The platform's state, kept across restarts.
#define NAS_STATE_DIR "/var/lib/nas"
// Login sessions, one root-only file per session.
#define SESSION_STORE_DIR NAS_STATE_DIR "/sessions"
// Which registered apps are on, one section per app.
#define APP_STATE_PATH NAS_STATE_DIR "/apps.conf"
// The stored NAT setting of the network service.
#define NAS_NET_STATE_PATH NAS_STATE_DIR "/network.conf"
// Where the NAT network's DHCP server keeps its leases.
#define NAS_DHCP_LEASE_DIR NAS_STATE_DIR
// The DHCP server's known hosts, one file per container.
#define NAS_DHCP_HOSTS_DIR NAS_STATE_DIR "/dnsmasq-hosts"
// Failed-login counts, root-only.
#define LOGIN_GUARD_DIR NAS_STATE_DIR "/login-guard"

// The platform's runtime folder, emptied at boot: pid files and the locks.
#define NAS_RUN_DIR "/run/pellucor"
// The lock folder's name in NAS_RUN_DIR: the lock service opens it step by step.
#define FILE_LOCK_NAME "locks"
// The folder of the named lock files (file_lock.h).
#define FILE_LOCK_DIR NAS_RUN_DIR "/" FILE_LOCK_NAME
