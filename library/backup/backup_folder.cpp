#include "backup/backup_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "conf_file.h"
#include "failure_reason.h"
#include "holders.h"
#include "paths.h"

namespace {

constexpr const char *kSection = "Backups";
constexpr const char *kFolderKey = "Folder";
constexpr const char *kOwner = "owner";
constexpr const char *kSchedule = "schedule";

// Trees a backup folder must not be in: the app's own containers (a backup
// would be carried into the next backup or taken away by a remove) and the
// system's virtual or volatile ones.
constexpr const char *kRefusedTrees[] = {LXC_PATH, "/proc", "/sys", "/dev", "/run", "/tmp"};

bool In_Tree(const std::string &path, const char *tree)
{
    size_t n = strlen(tree);
    return path.compare(0, n, tree) == 0 && (path.size() == n || path[n] == '/');
}

int Refuse(int err, const char *folder, const char *why)
{
    Set_Failure_Reason("the backup folder %s can't be used: %s", folder, why);
    return -err;
}

bool All_Digits(const char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    return true;
}

}  // namespace

std::string Get_Backup_Folder()
{
    char *text = nullptr;
    int length = 0;
    if (Get_Conf_File_String_Value(BACKUP_SETTING_PATH, kSection, kFolderKey, &length, &text) != 0 || !text)
        return DEFAULT_BACKUP_FOLDER;
    own::Mem<char> owned(text);
    std::string folder(text);
    if (folder.empty() || folder[0] != '/') return DEFAULT_BACKUP_FOLDER;
    return folder;
}

int Set_Backup_Folder(const char *folder)
{
    if (!folder) return -EINVAL;
    std::string path(folder);
    if (!path.empty()) {
        if (path[0] != '/') return Refuse(EINVAL, folder, "it is not an absolute path");
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        own::Mem<char> real(realpath(path.c_str(), nullptr));
        if (!real) return Refuse(ENOENT, folder, strerror(errno));
        // Through no link and no "..": the folder is the one named.
        if (path != real.get()) return Refuse(EINVAL, folder, "it is not the folder's own path (a link or \"..\")");
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return Refuse(ENOENT, folder, strerror(errno));
        if (!S_ISDIR(st.st_mode)) return Refuse(ENOTDIR, folder, "it is not a folder");
        if (path == "/") return Refuse(EINVAL, folder, "it is the root folder");
        for (const char *tree : kRefusedTrees)
            if (In_Tree(path, tree)) return Refuse(EINVAL, folder, "it lies in a folder backups must not be kept in");
        if (path == DEFAULT_BACKUP_FOLDER) path.clear();
    }
    _T_STR_PAIR_NODE_ *raw = nullptr;
    if (Create_Pair_Node(&raw, kFolderKey, path.c_str()) != 0) return -ENOMEM;
    own::Ptr<_T_STR_PAIR_NODE_, Release_Pair_List> pairs(raw);
    int rc = Set_Conf_File_Pair_Values(BACKUP_SETTING_PATH, kSection, pairs.get());
    if (rc != 0) {
        Set_Failure_Reason("the backup folder setting could not be written (result %d)", rc);
        return rc < 0 ? rc : -EIO;
    }
    return 0;
}

std::string Backup_File_Name(time_t when, bool scheduled)
{
    tm t{};
    gmtime_r(&when, &t);
    char text[64];
    snprintf(text, sizeof text, "%04d%02d%02d-%02d%02d%02d-%s" BACKUP_FILE_SUFFIX, t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, scheduled ? kSchedule : kOwner);
    return text;
}

bool Parse_Backup_File_Name(const char *file, time_t *when, bool *scheduled)
{
    if (!file) return false;
    size_t n = strlen(file), suffix = strlen(BACKUP_FILE_SUFFIX);
    // "YYYYmmdd-HHMMSS-" then the maker then the suffix.
    if (n < 16 + suffix || strcmp(file + n - suffix, BACKUP_FILE_SUFFIX) != 0) return false;
    if (!All_Digits(file, 8) || file[8] != '-' || !All_Digits(file + 9, 6) || file[15] != '-') return false;
    std::string by(file + 16, n - 16 - suffix);
    if (by != kOwner && by != kSchedule) return false;
    tm t{};
    auto num = [&](int at, int len) { return atoi(std::string(file + at, static_cast<size_t>(len)).c_str()); };
    t.tm_year = num(0, 4) - 1900;
    t.tm_mon = num(4, 2) - 1;
    t.tm_mday = num(6, 2);
    t.tm_hour = num(9, 2);
    t.tm_min = num(11, 2);
    t.tm_sec = num(13, 2);
    if (t.tm_mon < 0 || t.tm_mon > 11 || t.tm_mday < 1 || t.tm_mday > 31 || t.tm_hour > 23 || t.tm_min > 59 ||
        t.tm_sec > 60)
        return false;
    if (when) *when = timegm(&t);
    if (scheduled) *scheduled = by == kSchedule;
    return true;
}

int Open_Backup_Dir(const char *name, bool create, own::Fd &dir)
{
    if (!name || !*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return -EINVAL;
    std::string folder = Get_Backup_Folder();
    if (create && folder == DEFAULT_BACKUP_FOLDER && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        int err = errno;
        Set_Failure_Reason("the backup folder %s could not be made: %s", folder.c_str(), strerror(err));
        return -err;
    }
    own::Fd top(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid()) {
        int err = errno;
        Set_Failure_Reason("the backup folder %s can't be opened: %s", folder.c_str(), strerror(err));
        return -err;
    }
    if (create && mkdirat(top.get(), name, 0700) != 0 && errno != EEXIST) {
        int err = errno;
        Set_Failure_Reason("the backup folder of %s could not be made in %s: %s", name, folder.c_str(), strerror(err));
        return -err;
    }
    own::Fd fd(openat(top.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        int err = errno;
        if (err != ENOENT) Set_Failure_Reason("the backup folder of %s can't be opened: %s", name, strerror(err));
        return -err;
    }
    dir = std::move(fd);
    return 0;
}

int List_Backups(const char *name, std::vector<Backup_File> &out)
{
    out.clear();
    own::Fd dir;
    int rc = Open_Backup_Dir(name, false, dir);
    if (rc == -ENOENT) return 0;
    if (rc != 0) return rc;
    int listed = dup(dir.get());
    if (listed < 0) return -errno;
    Dir_Ptr entries(fdopendir(listed));
    if (!entries) {
        close(listed);
        return -ENOMEM;
    }
    while (dirent *e = readdir(entries.get())) {
        Backup_File b;
        if (!Parse_Backup_File_Name(e->d_name, &b.date, &b.scheduled)) continue;
        struct stat st;
        if (fstatat(dir.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        b.file = e->d_name;
        b.size = static_cast<uint64_t>(st.st_size);
        out.push_back(std::move(b));
    }
    std::sort(out.begin(), out.end(), [](const Backup_File &a, const Backup_File &b) { return a.file > b.file; });
    return 0;
}

std::string Backup_Path(const char *name, const char *file)
{
    if (!name || !Parse_Backup_File_Name(file, nullptr, nullptr)) return "";
    return Get_Backup_Folder() + "/" + name + "/" + file;
}
