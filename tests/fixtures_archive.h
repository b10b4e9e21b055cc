// Small image archives built in the test with libarchive's writer: real
// root filesystems and hostile ones.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace fx {

enum class Kind { File, Dir, Symlink, Hardlink, Block, Char, Fifo };

struct Item {
    Kind kind;
    std::string path;
    std::string body;   // a file's data; a link's target
    unsigned mode = 0;  // 0: 0644 for files, 0755 for folders
    int64_t uid = 0, gid = 0;
    int64_t mtime = 1600000000;
    unsigned long fflags = 0;  // FS_*_FL file flags
    unsigned long rdev = 0;    // a device node's numbers (makedev)
};

enum class Pack { Xz, Xz_Blocks, Gzip, None };

// A pax tar of items at path. Xz_Blocks: a multi-block xz (several encoder
// threads, small blocks), as `xz -T0` makes.
void Write_Archive(const std::string &path, const std::vector<Item> &items, Pack pack = Pack::Xz);

// A bootable busybox root filesystem below "rootfs/": /bin/busybox, /bin/sh
// link, an /init that sleeps, the folders LXC mounts over, and marker.
std::vector<Item> Busybox_Rootfs(const std::string &marker = "from-image");

// The MD5 of data as 32 lower-case hex digits, as an md5 file carries it.
std::string Md5_Hex(const std::string &data);
// The SHA-256 of data as 64 lower-case hex digits, as a catalog's Sha256 key holds it.
std::string Sha256_Hex(const std::string &data);

// Puts items, as an xz image with its md5 file, at <server root>/<dir>/<file>
// for the loopback server to serve.
void Publish_Image(const std::string &dir, const std::string &file, const std::vector<Item> &items);

}  // namespace fx
