// The NAS's app manager: a registry of apps, each with a start and a stop
// command and the apps it needs, and their on/off state.
//
// Registry (read only, part of the NAS's own settings "/etc/nas.conf"), one
// section per app:
//   [App:xorg]
//   Start = /usr/sbin/service-ctl start xorg     (absolute path, then arguments;
//   Stop = /usr/sbin/service-ctl stop xorg        split on blanks, never a shell)
//   Depends = xorg                                (other apps it needs, comma separated)
//   Enabled = yes                                 (state before the first switch)
// State: "/var/lib/nas/apps.conf", one section per app with "On = yes|no".
#pragma once

#include "nas_paths.h"  // APP_STATE_PATH, NAS_CONF_PATH

extern "C" {

// A start or stop command that runs longer is killed; the switch still counts.
#define APP_COMMAND_TIMEOUT_MS 10000

typedef struct _T_PKG_ {
    char app_id[64];
    int on;  // state when the list was made
    struct _T_PKG_ *next;
} _T_PKG_;

// selector 1: the apps to switch off so that app_id releases what it holds:
// every enabled app that needs app_id (directly or not), dependants before
// what they need, and app_id itself last. "Enabled" is the owner's choice in
// the registry, not the app's momentary state, so a list taken while a
// container holds the display still names what to bring back afterwards.
// 0 with the list (caller frees with Pkg_Free); non-zero when app_id is
// unknown or not enabled (the NAS does not use it: nothing to hand over), or
// the selector is not 1.
int Get_App_Deactivate_List(const char *app_id, _T_PKG_ **list, int selector);
// Records the new state and runs the app's start (1) or stop (0) command.
// 0 when recorded and the command succeeded.
int App_Status_Set(const char *app_id, int on);
// 1 on, 0 off, negative when unknown.
int App_Status_Get(const char *app_id);
void Pkg_Free(_T_PKG_ *list);
}
