// Who answers on a container's LXC command socket. For the library and the
// programs built on it; the public header carries Is_Container_Running only.
#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

// The abstract address on which LXC's monitor of the container name under
// lxcpath takes commands, formed as liblxc forms it. 0, or -EINVAL.
int Make_Monitor_Address(const char *lxcpath, const char *name, sockaddr_un *addr, socklen_t *len);
// 1 when a process of root listens on that address; 0 when nobody does,
// someone else does, or it cannot be told.
int Is_Monitor_Root(const char *lxcpath, const char *name);
// LXC names the command socket after lxcpath and the container alone, and
// any local user may bind that abstract name first; LXC then can't start
// the container. 1 with words naming the socket and who holds it
// ("@NAME is held by pid P (uid U)") when a socket of someone other than
// root holds the name; 0 when none does; negative errno when it can't be told.
int Describe_Foreign_Command_Socket(const char *lxcpath, const char *name, char *words, size_t size);
