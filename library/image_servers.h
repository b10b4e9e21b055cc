// Image servers: the distributions they offer for this NAS, and the catalog
// entries added from them. The library's own; plain C records and results
// for the programs built from this tree (pellucor-cgi).
#pragma once

#include <stddef.h>

#include "json_doc.h"
#include "paths.h"

// The owner's list of image servers, one section per server with its Url.
#define IMAGE_SERVERS_PATH APP_DIR "/etc/image-servers.conf"
// What each server's index gave when last read: root's alone.
#define IMAGE_INDEX_DIR APP_DIR "/var/image-index"
// An index read less than this long ago is answered from its cache.
#define IMAGE_INDEX_MAX_AGE_SECONDS 3600

// Results beside negative errno values.
enum Image_Result : int {
    IMAGE_NO_SERVER = -5701,      // no image server of that name is configured
    IMAGE_NOT_IN_INDEX = -5702,   // the server offers no such image for this NAS's architecture
    IMAGE_SERVER_FAILED = -5703,  // the server could not be reached or its index is unreadable
    IMAGE_NOT_REMOVABLE = -5704,  // not added from a server, installed, or being installed
};

extern "C" {

// What this process's index reads met that the log should tell (servers
// that failed, images left out for fields that can't be trusted), "; "
// between them, "" when nothing; cleared as taken. The text stays valid
// until the next call.
const char *Take_Image_Index_Notices(void);

// This NAS's architecture as image servers name it ("amd64", "arm64"...).
const char *Nas_Image_Arch(void);

// Fills reply (a dictionary) with "arch", "servers" (each configured
// server: name, url, ok, error) and "images" (the newest build of every
// product of this architecture on every server that answered, sorted by
// os, release and variant, with the catalog entry already added from it).
// refresh 1: every index is read from its server now; else a cache younger
// than an hour answers. 0, or a negative errno when the reply can't be built.
int List_Server_Images(int refresh, T_JSON *reply);

// Adds the catalog entry of server's product (newest build) and its
// container folder, under the global lock; its section name into name.
// IMAGE_NO_SERVER, IMAGE_NOT_IN_INDEX, IMAGE_SERVER_FAILED, -ENOLCK, or
// the catalog's or folder's negative errno.
int Add_Server_Distribution(const char *server, const char *product, int hdmi, char *name, size_t name_size);

// Takes an entry added from a server, that is neither installed nor being
// installed, out of the catalog with its container and image folders.
// -EINVAL for a name outside the catalog, IMAGE_NOT_REMOVABLE, -ENOLCK.
int Remove_Server_Distribution(const char *name);

// Fills list with one dictionary per catalog entry, in catalog order: name,
// server, verified ("sha256", "local", "none"), removable, newer. Indexes
// are read from their cache, and from the server only when the cache is
// older than an hour. 0, or the catalog's negative errno.
int Get_Catalog_Sources(T_JSON *list);

// For a reset: when name was added from a server whose index (read now)
// has a newer build, rewrites the entry's Download_Url, Sha256, Image_Build
// and Image_Size under the global lock (waited for up to wait_ms) and drops
// the image kept of the old build. 1 when rewritten, 0 when the entry is not
// a server's or is the newest, else negative (the entry as it was), with
// the failure's reason recorded.
int Take_Newest_Build(const char *name, int wait_ms);
}
