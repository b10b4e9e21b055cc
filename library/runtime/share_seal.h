// The NAS folders that a container's share file binds in. Not exported.
#pragma once

#include <string>
#include <vector>

// The absolute sources of the bind entries of the container's share file,
// in file order. 0, or a negative errno (sources unchanged).
int Shared_Folders(const char *name, std::vector<std::string> &sources);

// Makes every folder that the container's share file binds (absolute sources
// of bind entries) nosuid,nodev on the NAS, as a mount of its own where it
// is not one yet. 0, or a negative errno (nothing of that folder changed).
int Seal_Shared_Folders(const char *name);
