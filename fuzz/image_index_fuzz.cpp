// An image server's index, any bytes, as the app reads it: the streams
// index and the products file. Checks: whatever the bytes, every image the
// parser keeps has a path below the server, a SHA-256 of 64 hex digits, a
// sane size and fields that fit the catalog.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "catalog/image_index.h"

namespace {

bool Is_Hex64(const std::string &s)
{
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *text = reinterpret_cast<const char *>(data);
    std::string path, reason;
    Parse_Streams_Index(text, size, path, reason);
    std::vector<Server_Image> images;
    int skipped = 0;
    if (!Parse_Images(text, size, "amd64", images, skipped, reason)) return 0;
    for (const Server_Image &i : images) {
        if (!Is_Safe_Image_Path(i.path) || !Is_Hex64(i.sha256) || i.size <= 0 || i.size > kImageSizeMax) abort();
        if (i.Display().size() > kDisplayMax) abort();
        for (const std::string *f : {&i.product, &i.os, &i.release, &i.release_title, &i.variant, &i.build})
            if (f->size() > kFieldMax) abort();
    }
    return 0;
}
