#include "md5_check.h"

#include <errno.h>
#include <string.h>

#include "service_loader.h"
#include "services/service_api.h"

namespace {

constexpr size_t kMd5Size = 16, kSha256Size = 32;

int Hex_Value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size bytes that the first 2 * size hex digits of text give.
int Parse_Sum(const char *text, unsigned char *out, size_t size)
{
    if (!text) return -EINVAL;
    for (size_t i = 0; i < size; ++i) {
        int hi = Hex_Value(text[2 * i]);
        if (hi < 0) return -EINVAL;  // also stops at the terminating NUL
        int lo = Hex_Value(text[2 * i + 1]);
        if (lo < 0) return -EINVAL;
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return 0;
}

void To_Hex(const unsigned char *digest, size_t size, char *hex)
{
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < size; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    hex[2 * size] = '\0';
}

int Compare(const char *expected, const char *got_hex, size_t size, bool whole)
{
    unsigned char want[kSha256Size], got[kSha256Size];
    if (Parse_Sum(expected, want, size) != 0 || (whole && expected[2 * size] != '\0')) return -EINVAL;
    if (Parse_Sum(got_hex, got, size) != 0) return -EINVAL;
    return memcmp(want, got, size) == 0 ? 0 : -EBADMSG;
}

}  // namespace

extern "C" {

int Check_File_MD5sum(const char *file, const char *expected)
{
    unsigned char want[kMd5Size];
    int rc = Parse_Sum(expected, want, kMd5Size);
    if (rc != 0) return rc;
    // libcrypto comes with the MD5 service, loaded by the first check.
    auto *digest = Service_Function<Nas_Md5_File_Fn>(NAS_MD5_SERVICE, NAS_MD5_FILE);
    if (!digest) return -ELIBACC;
    unsigned char got[kMd5Size];
    rc = digest(file, got);
    if (rc != 0) return rc;
    return memcmp(want, got, kMd5Size) == 0 ? 0 : -EBADMSG;
}

int Compare_MD5sum(const char *expected, const char *md5_hex) { return Compare(expected, md5_hex, kMd5Size, false); }

int Compare_SHA256(const char *expected, const char *sha256_hex)
{
    return Compare(expected, sha256_hex, kSha256Size, true);
}

int File_Digests_Hex(const char *file, char md5_hex[33], char sha256_hex[65])
{
    auto *digest = Service_Function<Nas_Digest_File_Fn>(NAS_MD5_SERVICE, NAS_DIGEST_FILE);
    if (!digest) return -ELIBACC;
    unsigned char md5[kMd5Size], sha256[kSha256Size];
    int rc = digest(file, md5_hex ? md5 : nullptr, sha256_hex ? sha256 : nullptr);
    if (rc != 0) return rc;
    if (md5_hex) To_Hex(md5, kMd5Size, md5_hex);
    if (sha256_hex) To_Hex(sha256, kSha256Size, sha256_hex);
    return 0;
}

}  // extern "C"
