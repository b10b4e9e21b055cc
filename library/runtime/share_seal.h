// The NAS folders that a container's share file binds in. Not exported.
#pragma once

#include <string>
#include <vector>

// A bind entry of a share file: the NAS folder, and where it appears in the
// container (relative to its root, as LXC takes it).
struct Shared_Folder {
    std::string source, target;
};
// The bind entries with absolute sources of a share file (a template or a
// container's), in file order. 0, or a negative errno (folders unchanged).
int Read_Shared_Folders(const char *share_file, std::vector<Shared_Folder> &folders);
// The same for the container's own share file.
int Shared_Folders(const char *name, std::vector<Shared_Folder> &folders);

// Makes every folder that the container's share file binds (absolute sources
// of bind entries) nosuid,nodev on the NAS, as a mount of its own where it
// is not one yet. 0, or a negative errno (nothing of that folder changed).
int Seal_Shared_Folders(const char *name);
