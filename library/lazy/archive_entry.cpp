// Entry points of the backup archive: writing, checking and restoring one
// are the unpacker's (libkorvane_unpack.so, with libarchive and libcrypto
// behind it), loaded by the first backup or restore of a process.
#include <errno.h>

#include "backup/backup_archive.h"
#include "failure_reason.h"
#include "service_loader.h"

#define KORVANE_UNPACK_SERVICE "libkorvane_unpack.so"

namespace {

// The unpacker's function of that name; null, with the reason recorded,
// when it can't be had.
template <typename F>
F *Archiver(const char *symbol)
{
    static char error[256];
    auto *f = reinterpret_cast<F *>(Service_Symbol_Beside(reinterpret_cast<const void *>(&Archiver<F>),
                                                          KORVANE_UNPACK_SERVICE, symbol, error, sizeof error));
    if (!f) Set_Failure_Reason("backup archives can't be handled: %s", error);
    return f;
}

}  // namespace

extern "C" {

int Write_Backup_Archive(const char *name, const char *out_path, const _T_BACKUP_OPTIONS_ *options)
{
    auto *f = Archiver<decltype(Write_Backup_Archive)>("Write_Backup_Archive");
    return f ? f(name, out_path, options) : -ELIBACC;
}

int Verify_Backup_Archive(const char *path, _T_BACKUP_MANIFEST_ *manifest)
{
    auto *f = Archiver<decltype(Verify_Backup_Archive)>("Verify_Backup_Archive");
    return f ? f(path, manifest) : -ELIBACC;
}

int Read_Backup_Manifest(const char *path, _T_BACKUP_MANIFEST_ *manifest)
{
    auto *f = Archiver<decltype(Read_Backup_Manifest)>("Read_Backup_Manifest");
    return f ? f(path, manifest) : -ELIBACC;
}

int Restore_Backup_Archive(const char *path, const char *name, const _T_RESTORE_OPTIONS_ *options)
{
    auto *f = Archiver<decltype(Restore_Backup_Archive)>("Restore_Backup_Archive");
    return f ? f(path, name, options) : -ELIBACC;
}

}  // extern "C"
