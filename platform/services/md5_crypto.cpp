// The MD5 service (libnas_md5.so): file digests on libcrypto.
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include "own.h"
#include "service_api.h"

namespace {

constexpr size_t kDigestSize = 16;
constexpr size_t kBlockSize = 1u << 20;  // large reads keep the digest, not the syscalls, the cost

}  // namespace

// Hashes the file one block at a time, so memory use doesn't grow with its size. libcrypto
// failures come back as -EIO, the rest as other negative errno values; out counts only when 0 is
// returned.
extern "C" int Nas_Md5_File(const char *file, unsigned char out[kDigestSize])
{
    if (!file) return -EINVAL;
    own::Fd fd(open(file, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return -errno;
    posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    own::Ptr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    own::Mem<unsigned char> buf(static_cast<unsigned char *>(malloc(kBlockSize)));
    if (!ctx || !buf) return -ENOMEM;
    if (EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return -EIO;
    for (;;) {
        ssize_t n = read(fd.get(), buf.get(), kBlockSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The value is taken before the holders' destructors run, so closing the file can't
            // change it.
            return -errno;
        }
        if (n == 0) break;
        // A read may return fewer bytes than asked; only those n are hashed, not stale ones behind
        // them.
        if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) return -EIO;
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != kDigestSize) return -EIO;
    return 0;
}
