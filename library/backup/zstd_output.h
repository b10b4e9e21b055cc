// The backup archive's compressed output: the tar stream libarchive writes
// in, one zstd frame out to the archive's file, compressed on worker
// threads. zstd's big buffers are of huge pages where the system has them:
// most of them are filled once (a job's input), and a fault a 4 KiB page
// was what the writing thread spent most of its time on.
#pragma once

#include <archive.h>
#include <sys/types.h>
#include <zstd.h>

#include <vector>

namespace backup {

class Zstd_Output {
public:
    Zstd_Output(int fd, int threads, int level);
    ~Zstd_Output();
    Zstd_Output(const Zstd_Output &) = delete;
    Zstd_Output &operator=(const Zstd_Output &) = delete;

    // 0, or the negative errno why the compressor can't be had.
    int Ready() const { return ready_; }
    // libarchive's write callback (archive_write_open2, with this as the
    // client data).
    static la_ssize_t Write(archive *a, void *self, const void *buffer, size_t size);
    // Ends the frame once the writer is closed (libarchive does not hear a
    // close callback's failure). 0, or the failure (recorded in a).
    int Finish(archive *a);

private:
    int Compress(archive *a, const void *buffer, size_t size, ZSTD_EndDirective how);
    int Put(archive *a, const char *data, size_t size);

    ZSTD_CCtx *cctx_ = nullptr;
    int ready_ = 0;
    std::vector<char> out_;
    int fd_;
    off_t written_ = 0, kicked_ = 0;
};

}  // namespace backup
