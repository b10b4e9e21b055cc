// Walking a folder tree of any depth with a fixed number of descriptors:
// never through a symbolic link, never into another file system, never out
// of the tree.
#pragma once

#include <sys/stat.h>

#include <functional>

struct Tree_Walk {
    // Each entry below that is not walked into: anything but a folder, and a
    // folder on another file system (a mount point). dfd holds it; st is its
    // lstat. A negative result is the walk's failure.
    std::function<int(int dfd, const char *name, const struct stat &st)> entry;
    // A folder walked into, once everything in it was visited; dfd holds it,
    // st is its fstat as it was opened.
    std::function<int(int dfd, const char *name, const struct stat &st)> left;
    // On a failure, go on with the rest and give the first failure at the
    // end (a removal); else stop at it (a measure).
    bool keep_going = false;
};

// Walks what the folder open at top_fd holds (takes the descriptor; the
// folder itself is not visited). Each folder's entries are read whole before
// any is walked into, and the way back up is opened as ".." and checked
// against the folder that was left: a folder moved out meanwhile ends the walk
// with -ESTALE instead of leading elsewhere. Entries that vanish meanwhile
// are passed over. 0 or the first negative errno / callback result.
int Walk_Tree(int top_fd, const Tree_Walk &walk);
