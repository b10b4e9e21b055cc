// Each container runs in a user namespace of its own: its ids 0..65535 are
// a block of root's subordinate ids on the NAS (/etc/subuid, /etc/subgid),
// one block per container, so container root is nobody on the NAS and two
// containers never share owners. Not exported to callers.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct lxc_container;

// How many ids a container has, and the host id its nobody maps to.
constexpr uint32_t kIdMapWidth = 65536;
constexpr uint32_t kContainerNobody = 65534;

struct Id_Map {
    uint32_t uid_base = 0;
    uint32_t gid_base = 0;
};

// The container's recorded map (the "idmap" file in its folder). 0, or
// -ENOENT when none is recorded, -EINVAL when the record is damaged.
int Find_Id_Map(const char *name, Id_Map &map);
// The recorded map, or a new block of root's subordinate ids that no other
// container holds, recorded durably before it is used. -ENOENT when root has
// no subordinate ids, -ENOSPC when every block is taken, -ENOLCK when the
// allocation lock can't be had.
int Claim_Id_Map(const char *name, Id_Map &map);

// A container id as the NAS sees it; ids beyond the map become the
// container's nobody.
inline uint32_t Host_Uid(const Id_Map &m, int64_t id)
{
    return m.uid_base + (id >= 0 && id < kIdMapWidth ? static_cast<uint32_t>(id) : kContainerNobody);
}
inline uint32_t Host_Gid(const Id_Map &m, int64_t id)
{
    return m.gid_base + (id >= 0 && id < kIdMapWidth ? static_cast<uint32_t>(id) : kContainerNobody);
}

// Makes the container folder passable for the container's root only (root
// and the container's group), and gives the root filesystem's owners to the
// map when they are not there yet (a container from before maps existed);
// then clears the tree of device nodes once (Clear_Device_Nodes). 0 or a
// negative errno.
int Prepare_Owners(const char *name, const Id_Map &map);
// The same for the tree entry below parent_fd alone (ids outside the map
// move into it; set-id bits kept). 0 when there is no such entry.
int Give_Tree_Owners(int parent_fd, const char *entry, const Id_Map &map);

// Puts the map into a loaded handle, replacing any lxc.idmap of the
// configuration, with the container's device rules (Apply_Device_Rules).
// 0, or -1 when LXC refuses an item.
int Apply_Id_Map(lxc_container *handle, const Id_Map &map);
