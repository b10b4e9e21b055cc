// The NAS folders of a container's share file, as the container sees them.
// Not exported.
//
// The container's root writes there as the app's account "pellucor-share"
// (and its group): each folder reaches the container through an id-mapped
// mount of its own that maps the container's root to that account and its
// other ids to themselves. Nothing maps onto the NAS's root or onto a NAS
// user, so nothing the container makes there belongs to one. The folder
// itself is the account group's, setgid, with default ACLs that give the
// group (NAS users in it) and the container's group "users" (gid 100) what
// the owner of a file has.
#pragma once

#include <stdint.h>

#include "paths.h"

struct lxc_container;
struct Id_Map;

// The app's account for what containers write into the shared folder.
constexpr const char *kShareAccount = "pellucor-share";
// The container's group whose members write there besides its root.
constexpr uint32_t kShareWritersGroup = 100;
// Where the id-mapped views are mounted for LXC to bind: in the container
// folder, which only root and the container's root pass.
#define SHARE_VIEW_DIR_FMT LXC_PATH "/%s/.share"

// For every bind entry of the container's share file: readies the NAS
// folder (group, setgid, ACLs), mounts its view for this container and
// points the loaded handle's entry at the view; views of an earlier start
// are let go. 0, or a negative errno with the failure reason recorded.
int Mount_Shared_Folders(lxc_container *handle, const char *name, const Id_Map &map);

// Lets the container's views go when it ends: once LXC has started the
// container they are bound in there, and nothing of them stays in the
// container folder.
class Shared_Views {
public:
    explicit Shared_Views(const char *name) : name_(name) {}
    ~Shared_Views();
    Shared_Views(const Shared_Views &) = delete;
    Shared_Views &operator=(const Shared_Views &) = delete;

private:
    const char *name_;
};
