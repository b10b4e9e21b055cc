// The meta archive beside an image server's root filesystem image: what
// the distribution asks of its container (LXC settings, files of the tree
// that name the container, paths not to unpack). Not exported.
//
// It has no published digest, so it is read as hostile: into memory only,
// never unpacked onto disk, its decoder's memory, its size, its members and
// theirs bounded; of its members only the few plain files below are read,
// and what they say is sifted by the caller (runtime/image_config.h for the
// settings, server_layout.h for the tree).
#pragma once

#include <string>
#include <vector>

// The meta file itself, compressed, and what it may hold decoded.
constexpr size_t kMetaFileMax = 1 << 20;
constexpr size_t kMetaDecodedMax = 4 << 20;
constexpr size_t kMetaMemberMax = 256 << 10;
constexpr int kMetaMembersMax = 64;

struct Image_Meta {
    // The settings for an unprivileged container: "config-user" when the
    // meta has one (LXC's rule), else "config"; config_name says which.
    std::string config, config_name;
    // Paths not to unpack: "excludes-user", else "excludes"; as patterns
    // relative to the tree's top.
    std::vector<std::string> excludes;
    // Files of the tree in which LXC_NAME stands for the container's name,
    // as listed.
    std::vector<std::string> templates;
};

// Reads the meta at path (xz-compressed tar). 0 with meta filled, or -1
// with why set (nothing of the file is to be taken then).
int Read_Image_Meta(const char *path, Image_Meta &meta, std::string &why);

// True when name (relative to the tree's top, no "./") is one the patterns
// leave out, or lies below one: tar's anchored exclude, whose wildcards
// match '/' too.
bool Is_Excluded(const std::vector<std::string> &patterns, const std::string &name);
