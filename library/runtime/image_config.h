// The LXC settings an image from an image server brings for its
// distribution (the "config" of its meta), sifted to the few that are
// harmless. Not exported.
//
// Such an image's settings come from the network without a digest, and LXC
// runs as root here: a hook or a mount entry would run a program or reach a
// file of the NAS, an id map would make the container's root the NAS's, a
// device rule would open the NAS's disks. So only two kinds of key are
// taken: an include of one of LXC's own distribution configs, installed on
// the NAS with LXC (never another file), and the architecture. What is
// taken is kept in the container folder's fragment, which every start sifts
// again and applies before its own settings (id map, device rules, nodev),
// so those win over anything an included file says.
#pragma once

#include <string>
#include <vector>

struct lxc_container;

// The fragment's name in the container folder.
constexpr const char *kImageConfigName = "image-config";
// Where LXC's own configs lie; an image names it LXC_TEMPLATE_CONFIG.
constexpr const char *kLxcConfigDir = "/usr/share/lxc/config";

enum class Image_Key {
    Taken,    // line holds the setting to take
    Missing,  // an include the allowlist accepts of a file the NAS lacks
    Refused,  // anything else
};

// Judges one setting of an image's config. Taken: line is "key = value" as
// the container takes it (LXC_TEMPLATE_CONFIG replaced); otherwise why says
// why it is left out.
Image_Key Judge_Image_Key(const std::string &key, const std::string &value, std::string &line, std::string &why);

// Sifts the text of an image's config: the lines taken go into fragment
// (one setting a line), and each line left out gives a note in notes ("the
// line: why"). Comments and blank lines give nothing.
void Sift_Image_Config(const std::string &text, std::string &fragment, std::vector<std::string> &notes);

// Applies name's fragment (when its folder has one) to the loaded handle,
// each line sifted again. 0, or -1 with the reason recorded when the
// fragment can't be read or LXC refuses a line.
int Apply_Image_Config(lxc_container *handle, const char *name);
