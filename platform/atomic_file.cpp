/*
 * Replaces files whole and reads files whole into memory. A write fills a temporary file beside
 * the target, flushes it and renames it into place, so the target's name leads to either the old
 * content or the new. A read accepts regular files only and hands the caller a malloc'ed buffer
 * with a terminator added. Both entry points check their arguments first and run the work inside
 * own::No_Throw, since building strings can throw.
 */
#include "atomic_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "own.h"

namespace {

int Write_All(int fd, const char *data, size_t size)
{
    // write may take fewer bytes than asked, so the loop advances by what was taken.
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int Write_Atomic(const char *path, const void *data, size_t size, unsigned new_mode)
{
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    // "/etc/nas.conf" gives "/etc/.nas.conf.XXXXXX". The folder must be the target's own because
    // rename cannot cross file systems.
    std::string tmpl = dir + "/." + base + ".XXXXXX";
    if (tmpl.size() >= PATH_MAX) return -ENAMETOOLONG;

    struct stat old;
    bool exists = stat(path, &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) return -EISDIR;

    std::string tmp = tmpl;
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) return -errno;
    int rc = 0;
    if (exists) {
        if (fchmod(fd, old.st_mode & 07777) != 0) rc = -errno;
        if (rc == 0 && fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) rc = -errno;
    } else if (fchmod(fd, new_mode) != 0) {
        rc = -errno;
    }
    if (rc == 0) rc = Write_All(fd, static_cast<const char *>(data), size);
    // The data must reach the disk before the rename, or a crash could leave the new name on a
    // partial file.
    if (rc == 0 && fsync(fd) != 0) rc = -errno;
    if (close(fd) != 0 && rc == 0) rc = -errno;
    if (rc == 0 && rename(tmp.c_str(), path) != 0) rc = -errno;
    if (rc != 0) {
        unlink(tmp.c_str());
        return rc;
    }
    // Make the rename itself durable.
    own::Fd dfd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failure here is not reported: the new file is already in place, and an error would tell
    // the caller that path is unchanged.
    if (dfd.valid()) fsync(dfd.get());
    return 0;
}

int Read_Whole(const char *path, size_t max_size, char **data, size_t *size)
{
    // O_NONBLOCK: a FIFO planted at path must not hang the reader; it is
    // refused below like any other file that is not regular.
    own::Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    if (static_cast<uint64_t>(st.st_size) > max_size) return -EFBIG;
    // Read straight into a buffer of the file's size, and a byte for the
    // terminator (or for a file that grew meanwhile): every request reads
    // its files this way, and pays for each page it touches first.
    size_t cap = static_cast<size_t>(st.st_size) + 1, got = 0;
    own::Mem<char> buf(static_cast<char *>(malloc(cap)));
    if (!buf) return -ENOMEM;
    auto grow = [&](size_t to) {
        char *more = static_cast<char *>(realloc(buf.get(), to));
        if (!more) return false;
        // realloc has already disposed of the old block, so the owner must let go without freeing
        // it. Had realloc failed, buf would still own it.
        buf.release();
        buf.reset(more);
        cap = to;
        return true;
    };
    for (;;) {
        // A 10 byte file gets cap 11: one read returns 10, the next asks for the spare byte and
        // gets 0, the end. If the file grew, that byte fills up and cap doubles to 22.
        if (got == cap && !grow(cap * 2)) return -ENOMEM;
        ssize_t n = read(fd.get(), buf.get() + got, cap - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got > max_size) return -EFBIG;
    }
    if (got == cap && !grow(cap + 1)) return -ENOMEM;
    buf.get()[got] = '\0';
    *data = buf.release();
    *size = got;
    return 0;
}

}  // namespace

int Write_File_Atomic(const char *path, const void *data, size_t size, unsigned new_mode)
{
    if (!path || !*path || (!data && size)) return -EINVAL;
    return own::No_Throw([&] { return Write_Atomic(path, data, size, new_mode); });
}

int Read_Whole_File(const char *path, size_t max_size, char **data, size_t *size)
{
    if (!path || !data || !size) return -EINVAL;
    return own::No_Throw([&] { return Read_Whole(path, max_size, data, size); });
}
