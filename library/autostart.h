// The start-at-boot marks of the settings files, beyond the exported
// Disable_All_Container_Autostart. Not exported to callers.
#pragma once

// Clears every start-at-boot mark that equals 1, except keep's (null: none
// kept). A start that marks its own container leaves that mark in place
// rather than clearing and writing it again.
void Disable_Other_Container_Autostart(const char *keep);
