// The ways a backup could write and read its archive, each as one process
// so that its time and peak memory are the process's own:
//
//   bench-backup write-filter  THREADS LEVEL TREE > out.tar.zst
//       libarchive walks TREE and writes pax tar through its own zstd
//       filter, threads set by the filter's "threads" option
//   bench-backup write-stream  THREADS LEVEL TREE > out.tar.zst
//       libarchive writes the tar into our own libzstd streaming
//       compressor (ZSTD_c_nbWorkers)
//   bench-backup read          ARCHIVE
//       libarchive decodes the archive and reads every member's data
//       (what a restore can't go below)
//   bench-backup unpack        ARCHIVE DEST
//       one pass: unpack into DEST while hashing each member's data with
//       SHA-256 (the restore's check before anything is swapped); prints
//       the members and the hash of the per-member digests
//   bench-backup extract       ARCHIVE DEST
//       the same unpack without hashing
//
// Not installed; run by bench/backup/compress.sh and restore.sh.
#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zstd.h>

#include <string>
#include <vector>

namespace {

int Fail(const char *what, archive *a)
{
    fprintf(stderr, "bench-backup: %s: %s\n", what, a ? archive_error_string(a) : "");
    return 1;
}

bool Write_All(const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(1, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Our own compressor: libarchive hands it the tar stream in blocks.
struct Stream {
    ZSTD_CCtx *cctx = nullptr;
    std::vector<char> out = std::vector<char>(ZSTD_CStreamOutSize());
};

bool Drain(Stream *s, ZSTD_inBuffer *in, ZSTD_EndDirective mode)
{
    for (;;) {
        ZSTD_outBuffer ob{s->out.data(), s->out.size(), 0};
        size_t left = ZSTD_compressStream2(s->cctx, &ob, in, mode);
        if (ZSTD_isError(left)) return false;
        if (!Write_All(ob.dst, ob.pos)) return false;
        bool done = mode == ZSTD_e_end ? left == 0 : in->pos == in->size;
        if (done) return true;
    }
}

la_ssize_t Stream_Write(archive *, void *data, const void *buffer, size_t length)
{
    ZSTD_inBuffer in{buffer, length, 0};
    return Drain(static_cast<Stream *>(data), &in, ZSTD_e_continue) ? static_cast<la_ssize_t>(length) : -1;
}

int Stream_Close(archive *, void *data)
{
    ZSTD_inBuffer in{nullptr, 0, 0};
    return Drain(static_cast<Stream *>(data), &in, ZSTD_e_end) ? ARCHIVE_OK : ARCHIVE_FATAL;
}

int Write(bool own_stream, int threads, int level, const char *tree)
{
    archive *out = archive_write_new();
    archive_write_set_format_pax_restricted(out);
    // A block of 1 MiB: fewer, larger hand-overs to the compressor.
    archive_write_set_bytes_per_block(out, 1 << 20);
    archive_write_set_bytes_in_last_block(out, 1);
    Stream stream;
    if (own_stream) {
        stream.cctx = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(stream.cctx, ZSTD_c_compressionLevel, level);
        ZSTD_CCtx_setParameter(stream.cctx, ZSTD_c_checksumFlag, 1);
        if (ZSTD_isError(ZSTD_CCtx_setParameter(stream.cctx, ZSTD_c_nbWorkers, threads))) {
            fprintf(stderr, "bench-backup: this libzstd has no workers\n");
            return 1;
        }
        if (archive_write_open2(out, &stream, nullptr, Stream_Write, Stream_Close, nullptr) != ARCHIVE_OK)
            return Fail("open", out);
    } else {
        if (archive_write_add_filter_zstd(out) != ARCHIVE_OK) return Fail("zstd filter", out);
        std::string l = std::to_string(level), t = std::to_string(threads);
        if (archive_write_set_filter_option(out, "zstd", "compression-level", l.c_str()) != ARCHIVE_OK)
            return Fail("compression-level", out);
        if (archive_write_set_filter_option(out, "zstd", "threads", t.c_str()) != ARCHIVE_OK)
            return Fail("threads", out);
        if (archive_write_open_fd(out, 1) != ARCHIVE_OK) return Fail("open", out);
    }
    archive *disk = archive_read_disk_new();
    // Owners by number only, as tar --numeric-owner.
    archive_read_disk_set_symlink_physical(disk);
    archive_read_disk_set_behavior(disk, ARCHIVE_READDISK_NO_TRAVERSE_MOUNTS);
    if (chdir(tree) != 0 || archive_read_disk_open(disk, ".") != ARCHIVE_OK) return Fail("tree", disk);
    // Hard links as links (the desktop image's drivers are 13 names of one
    // file), as tar writes them.
    archive_entry_linkresolver *links = archive_entry_linkresolver_new();
    archive_entry_linkresolver_set_strategy(links, archive_format(out));
    std::vector<char> buffer(1 << 20);
    for (;;) {
        archive_entry *entry = nullptr;
        int r = archive_read_next_header(disk, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return Fail("walk", disk);
        archive_read_disk_descend(disk);
        archive_entry *unused = nullptr;
        archive_entry_linkify(links, &entry, &unused);
        if (archive_write_header(out, entry) < ARCHIVE_WARN) return Fail("header", out);
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_size(entry) == 0) continue;
        la_ssize_t n;
        while ((n = archive_read_data(disk, buffer.data(), buffer.size())) > 0)
            if (archive_write_data(out, buffer.data(), static_cast<size_t>(n)) != n) return Fail("data", out);
        if (n < 0) return Fail("read", disk);
    }
    archive_entry_linkresolver_free(links);
    archive_read_free(disk);
    if (archive_write_close(out) != ARCHIVE_OK) return Fail("close", out);
    archive_write_free(out);
    ZSTD_freeCCtx(stream.cctx);
    return 0;
}

archive *Open(const char *path)
{
    archive *in = archive_read_new();
    archive_read_support_format_tar(in);
    archive_read_support_filter_zstd(in);
    archive_read_support_filter_xz(in);
    if (archive_read_open_filename(in, path, 1 << 20) != ARCHIVE_OK) {
        Fail("open", in);
        return nullptr;
    }
    return in;
}

int Read(const char *path)
{
    archive *in = Open(path);
    if (!in) return 1;
    archive_entry *entry;
    long long bytes = 0, members = 0;
    int r;
    while ((r = archive_read_next_header(in, &entry)) == ARCHIVE_OK) {
        const void *block;
        size_t size;
        la_int64_t offset;
        while (archive_read_data_block(in, &block, &size, &offset) == ARCHIVE_OK) bytes += static_cast<long long>(size);
        ++members;
    }
    if (r != ARCHIVE_EOF) return Fail("read", in);
    archive_read_free(in);
    fprintf(stderr, "%lld members, %lld bytes of data\n", members, bytes);
    return 0;
}

int Unpack(const char *path, const char *dest, bool hash)
{
    archive *in = Open(path);
    if (!in) return 1;
    if (chdir(dest) != 0) return Fail("dest", nullptr);
    archive *disk = archive_write_disk_new();
    archive_write_disk_set_options(disk, ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                             ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                             ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS | ARCHIVE_EXTRACT_SPARSE);
    EVP_MD_CTX *all = EVP_MD_CTX_new(), *one = EVP_MD_CTX_new();
    EVP_DigestInit_ex(all, EVP_sha256(), nullptr);
    archive_entry *entry;
    long long members = 0;
    int r;
    while ((r = archive_read_next_header(in, &entry)) == ARCHIVE_OK) {
        if (archive_write_header(disk, entry) < ARCHIVE_WARN) return Fail("header", disk);
        EVP_DigestInit_ex(one, EVP_sha256(), nullptr);
        const void *block;
        size_t size;
        la_int64_t offset;
        while ((r = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
            if (hash) EVP_DigestUpdate(one, block, size);
            if (archive_write_data_block(disk, block, size, offset) < ARCHIVE_WARN) return Fail("data", disk);
        }
        if (r != ARCHIVE_EOF) return Fail("data", in);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(one, digest, &length);
        const char *name = archive_entry_pathname(entry);
        EVP_DigestUpdate(all, name, strlen(name) + 1);
        EVP_DigestUpdate(all, digest, length);
        if (archive_write_finish_entry(disk) < ARCHIVE_WARN) return Fail("finish", disk);
        ++members;
    }
    if (r != ARCHIVE_EOF) return Fail("read", in);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(all, digest, &length);
    fprintf(stderr, "%lld members, digest of digests ", members);
    for (unsigned i = 0; i < length; ++i) fprintf(stderr, "%02x", digest[i]);
    fprintf(stderr, "\n");
    EVP_MD_CTX_free(one);
    EVP_MD_CTX_free(all);
    archive_write_close(disk);
    archive_write_free(disk);
    archive_read_free(in);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "write-filter" || mode == "write-stream") && argc == 5)
        return Write(mode == "write-stream", atoi(argv[2]), atoi(argv[3]), argv[4]);
    if (mode == "read" && argc == 3) return Read(argv[2]);
    if ((mode == "unpack" || mode == "extract") && argc == 4) return Unpack(argv[2], argv[3], mode == "unpack");
    fprintf(stderr,
            "usage: bench-backup write-filter|write-stream THREADS LEVEL TREE | read ARCHIVE | "
            "unpack|extract ARCHIVE DEST\n");
    return 2;
}
