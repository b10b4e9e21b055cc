// A reset of a catalog entry from an image server installs the server's
// newest build.
#pragma once

// Run by the installer of a reset (holding the progress-file lock) before
// its download: moves name's entry on to its server's newest build when the
// server has one. A server that can't be reached leaves the entry as it is;
// the log says so, and the reset goes on.
void Reset_To_Newest_Build(const char *name);
