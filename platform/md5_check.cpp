/*
 * Parses the expected sum before the digest service is loaded, so malformed text costs no library
 * load, then has the service hash the file and compares the two 16-byte digests.
 */
#include "md5_check.h"

#include <errno.h>
#include <string.h>

#include "service_loader.h"
#include "services/service_api.h"

namespace {

constexpr size_t kDigestSize = 16;

int Hex_Value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int Parse_Sum(const char *text, unsigned char out[kDigestSize])
{
    if (!text) return -EINVAL;
    for (size_t i = 0; i < kDigestSize; ++i) {
        int hi = Hex_Value(text[2 * i]);
        if (hi < 0) return -EINVAL;  // also stops at the terminating NUL
        // Reached only when the character before it was a digit and not the NUL, so this index
        // still lies inside the string.
        int lo = Hex_Value(text[2 * i + 1]);
        if (lo < 0) return -EINVAL;
        // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return 0;
}

}  // namespace

extern "C" {

int Check_File_MD5sum(const char *file, const char *expected)
{
    unsigned char want[kDigestSize];
    int rc = Parse_Sum(expected, want);
    if (rc != 0) return rc;
    // libcrypto comes with the MD5 service, loaded by the first check.
    auto *digest = Service_Function<Nas_Md5_File_Fn>(NAS_MD5_SERVICE, NAS_MD5_FILE);
    if (!digest) return -ELIBACC;
    unsigned char got[kDigestSize];
    rc = digest(file, got);
    if (rc != 0) return rc;
    return memcmp(want, got, kDigestSize) == 0 ? 0 : -EBADMSG;
}

}  // extern "C"
