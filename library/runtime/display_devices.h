// The NAS's display, input and sound devices for a container that drives the
// HDMI output. Not exported.
//
// A container runs in a user namespace: it can make no device node, and the
// NAS's own nodes (root:video 0660 and the like) are closed to its ids. So
// the app makes the container copies of the nodes, owned by its own root and
// by its groups of the same names (video, render, input, audio, tty), in the
// "devices" folder beside its root filesystem, and binds them in through
// the "display" fragment. The NAS's nodes and ids stay as they are.
#pragma once

struct lxc_container;
struct Id_Map;

// Where the NAS's device nodes are looked for.
constexpr const char *kNasDevDir = "/dev";
// The virtual terminal the container's X server takes over.
constexpr const char *kDisplayVt = "tty7";

// With hdmi non-zero: copies the NAS's DRM (dri/), framebuffer (fb<N>),
// input (input/) and sound (snd/) character devices and the display's
// virtual terminal, as they are now, into the container's "devices" folder
// (made anew), writes the "display" fragment that binds them under the
// container's /dev and puts its entries, and device rules that allow those
// nodes, into the loaded handle (after Apply_Device_Rules). With hdmi 0
// the folder is removed and the fragment says so: the container gets none of
// them. 0, or a negative errno.
int Apply_Display_Devices(lxc_container *handle, const char *name, int hdmi, const Id_Map &map);
