// The unpack's confinement: the thread that writes an image's entries sees
// the new root filesystem as "/" and can run no code from it.
//
// An image is a whole tree from the network, written by root. Confined to
// the tree, every name, symbolic link and ".." it holds resolves inside the
// tree, as the container itself will see it, so the writer needs no check of
// every folder on every entry's path for links (about seven system calls an
// entry). Root inside a tree that holds libraries is one dlopen away from
// running the image's code (a character-set module the C library loads by
// its absolute path, say), so the same thread may neither map memory
// executable nor execute a program.
#pragma once

#include <string>

// Gives the calling thread a root and working folder of its own, the folder
// of rootfs_fd, and takes from it (and from any thread it starts) executable
// mappings and the exec calls. Other threads of the process are untouched;
// the thread can't be let out again, so it must be one started for this.
// 0, or -1 with why set (nothing is half-confined to write into then).
int Enter_Unpack_Jail(int rootfs_fd, std::string &why);
