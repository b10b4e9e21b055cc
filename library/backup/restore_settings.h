// What a restore writes beside the tree: the settings files the archive
// carries, and for a new container its folder and catalog section.
#pragma once

#include <map>
#include <string>

// A name a container folder may take: 1 to 63 letters, digits, '-', '_' or
// '.', not beginning with '.'.
bool Is_Usable_Name(const char *name);

// Makes name's container folder for a restore as new, marked as the
// restore's until Release_New_Folder. A folder a killed restore left (its
// mark there, no catalog section) is cleared first. 0, -EEXIST when a folder
// of that name is another's, or a negative errno.
int Claim_New_Folder(const char *name);
// Takes the mark away: the folder is the container's. 0 or a negative errno.
int Release_New_Folder(const char *name);

// Writes the settings the archive carries (small: "settings/<file>", as the
// archive's check kept them) into name's folder, each atomically: the
// settings file, the net fragment sifted to its link and MAC address, the
// distribution's fragment sifted as an image's is. Never the id map (a
// container keeps its block), the LXC configuration or the shared folder's
// file (the app's own, from its templates). With from (the archive's
// container, for a new one): the configuration is from's on this NAS, its
// names and paths made name's, with a new random MAC address, and the
// container does not start at boot. 0 or a negative errno.
int Write_Carried_Settings(const char *name, const std::map<std::string, std::string> &small, const char *from);

// Adds the archive's catalog section under name (display, when given, as
// its display name), under the global lock. 0; -EEXIST when the catalog has
// name meanwhile; a negative errno.
int Add_Catalog_Section(const char *name, const std::map<std::string, std::string> &small, const char *display);
