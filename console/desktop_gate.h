// Which desktop a browser reaches: the container's VNC server on the unix
// socket in its desktop folder, once the console's own gate has let the
// request through.
#pragma once

#include <string>

namespace console {

// A connected, non-blocking socket to the VNC server of the running container
// name, or -1 with the reason in words: remote access off, the container
// started before it was turned on, no server listening, or a server that
// does not take the connection. passing is set when a later try may find
// one (the desktop folder is there: its server may be on its way up).
int Connect_Desktop(const std::string &name, std::string &reason, bool &passing);

}  // namespace console
