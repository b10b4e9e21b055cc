// The MD5 service (libnas_md5.so): file digests on libcrypto.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include "own.h"
#include "service_api.h"

namespace {

// Reads a file once, block by block, and feeds each block to up to two digest contexts. A context
// left null stands for a digest the caller did not ask for; Begin, the read loop and End all pass
// over it, so one loop serves either digest or both.
constexpr size_t kMd5Size = 16, kSha256Size = 32;
constexpr size_t kBlockSize = 1u << 20;  // large reads keep the digest, not the syscalls, the cost

using Md_Ctx = own::Ptr<EVP_MD_CTX, EVP_MD_CTX_free>;

// A digest of the file's bytes when out is wanted, else nothing.
int Begin(Md_Ctx *ctx, const EVP_MD *kind, const unsigned char *out)
{
    if (!out) return 0;
    ctx->reset(EVP_MD_CTX_new());
    if (!*ctx) return -ENOMEM;
    return EVP_DigestInit_ex(ctx->get(), kind, nullptr) == 1 ? 0 : -EIO;
}

int End(const Md_Ctx &ctx, unsigned char *out, unsigned int size)
{
    unsigned int len = 0;
    if (!ctx) return 0;
    return EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == size ? 0 : -EIO;
}

}  // namespace

extern "C" int Nas_Digest_File(const char *file, unsigned char md5[kMd5Size], unsigned char sha256[kSha256Size])
{
    if (!file) return -EINVAL;
    own::Fd fd(open(file, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return -errno;
    // Only a read-ahead hint, so its result is ignored.
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Md_Ctx md5_ctx, sha_ctx;
    own::Mem<unsigned char> buf(static_cast<unsigned char *>(malloc(kBlockSize)));
    if (!buf) return -ENOMEM;
    int rc = Begin(&md5_ctx, EVP_md5(), md5);
    if (rc == 0) rc = Begin(&sha_ctx, EVP_sha256(), sha256);
    if (rc != 0) return rc;
    for (;;) {
        ssize_t n = read(fd.get(), buf.get(), kBlockSize);
        if (n < 0) {
            // An interrupted read delivered no bytes, so retrying neither skips nor repeats input.
            if (errno == EINTR) continue;
            return -errno;
        }
        // Only a zero read ends the loop; a short one is hashed by its n bytes. An empty file
        // breaks here at once and yields the digest of no input.
        if (n == 0) break;
        for (const Md_Ctx *ctx : {&md5_ctx, &sha_ctx})
            if (*ctx && EVP_DigestUpdate(ctx->get(), buf.get(), static_cast<size_t>(n)) != 1) return -EIO;
    }
    // If this fails, sha256 is never written, so the outputs count only when the result is 0.
    rc = End(md5_ctx, md5, kMd5Size);
    return rc != 0 ? rc : End(sha_ctx, sha256, kSha256Size);
}

extern "C" int Nas_Md5_File(const char *file, unsigned char out[kMd5Size])
{
    return Nas_Digest_File(file, out, nullptr);
}
