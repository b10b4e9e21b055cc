// Inside the library: the folder of a container added at run time.
#pragma once

// Makes name's container folder (config, container.conf, net, share) as the
// shipped containers' folders are laid out, with a MAC address no other
// container folder has. The folder must not exist yet. 0, or a negative
// errno (nothing is left behind).
int Make_Added_Container_Folder(const char *name);
