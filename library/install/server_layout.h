// The finishing of a tree from an image server, once unpacked and before it
// moves into place: its files that name the container. Not exported.
//
// Which files is the meta's word (unverified), so each is opened beneath
// the tree with no link followed on the way or at its end, must be a
// regular file of a small size, and is replaced whole (a new file renamed
// over it, with its owner and mode).
#pragma once

#include <string>
#include <vector>

struct Id_Map;

// The largest file of the tree that a template may name.
constexpr size_t kTemplateFileMax = 1 << 20;

// Replaces LXC_NAME by name in each listed file of the tree of rootfs_fd
// (paths as the meta lists them, "/etc/hosts"); a listed file the tree
// lacks is no fault (LXC passes over it too). Each file left alone for
// another cause gives a note.
void Apply_Templates(int rootfs_fd, const char *name, const std::vector<std::string> &templates,
                     std::vector<std::string> &notes);

// Makes the tree's /etc/hostname hold name, as the container's host name
// (LXC's uts name) is: a new file is the container root's, mode 0644. 0,
// or -1 with why set.
int Write_Hostname(int rootfs_fd, const char *name, const Id_Map &map, std::string &why);
