// Files of a server image's tree that name the container: the meta's
// templates and /etc/hostname.
#include "install/server_layout.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "own.h"
#include "runtime/id_map.h"

namespace {

constexpr const char *kNameMark = "LXC_NAME";

// Opens rel beneath root: no "..", no link (of any kind) followed on the
// way, no other file system.
int Open_Beneath(int root, const std::string &rel, int flags)
{
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how));
}

// Splits a path of the tree ("/etc/hosts") into its folder and its name,
// both relative to the tree's top; false when it names no file of it.
bool Split(const std::string &path, std::string &folder, std::string &base)
{
    std::string rel = path;
    while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
    size_t slash = rel.rfind('/');
    folder = slash == std::string::npos ? "." : rel.substr(0, slash);
    base = slash == std::string::npos ? rel : rel.substr(slash + 1);
    return !base.empty() && base != "." && base != "..";
}

// The file's new text, from its old one (empty when there is none).
using Rewrite = std::string (*)(const std::string &old, const char *name);

// Replaces the file base of folder_fd by rewrite's text: a new file beside
// it, given the old one's owner and mode (or owner and mode when there was
// none, and create allows it), renamed over it. 0; 1 when the file is not
// there (and may not be made); -1 with why set.
int Replace_File(int folder_fd, const std::string &base, Rewrite rewrite, const char *name, bool create, uid_t uid,
                 gid_t gid, mode_t mode, std::string &why)
{
    std::string old;
    own::Fd fd(openat(folder_fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.valid()) {
        struct stat st;
        if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            why = "not a regular file";
            return -1;
        }
        if (st.st_size > static_cast<off_t>(kTemplateFileMax)) {
            why = "larger than " + std::to_string(kTemplateFileMax >> 20) + " MiB";
            return -1;
        }
        uid = st.st_uid;
        gid = st.st_gid;
        mode = st.st_mode & 07777;
        old.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < old.size()) {
            ssize_t n = read(fd.get(), &old[got], old.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        old.resize(got);
    } else if (errno == ELOOP && !create) {
        why = "a symbolic link, not followed";
        return -1;
    } else if (errno != ENOENT && errno != ELOOP) {
        why = strerror(errno);
        return -1;
    } else if (!create) {
        return 1;
    }
    const std::string text = rewrite(old, name);
    if (fd.valid() && text == old) return 0;
    const std::string temp = "." + base + ".pellucor-new";
    unlinkat(folder_fd, temp.c_str(), 0);
    own::Fd out(openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) {
        why = std::string("can't make its new version: ") + strerror(errno);
        return -1;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(out.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        done += static_cast<size_t>(n);
    }
    // The owner first: a change of owner clears the set-id bits.
    bool ok = done == text.size() && fchown(out.get(), uid, gid) == 0 && fchmod(out.get(), mode) == 0;
    int err = errno;
    if (close(out.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok || renameat(folder_fd, temp.c_str(), folder_fd, base.c_str()) != 0) {
        if (ok) err = errno;
        unlinkat(folder_fd, temp.c_str(), 0);
        why = std::string("can't write it: ") + strerror(err);
        return -1;
    }
    return 0;
}

std::string Put_Name(const std::string &old, const char *name)
{
    std::string text;
    const size_t mark = strlen(kNameMark);
    size_t at = 0;
    for (size_t hit; (hit = old.find(kNameMark, at)) != std::string::npos; at = hit + mark)
        text.append(old, at, hit - at).append(name);
    return text.append(old, at, std::string::npos);
}

std::string Name_Line(const std::string &, const char *name) { return std::string(name) + "\n"; }

}  // namespace

void Apply_Templates(int rootfs_fd, const char *name, const std::vector<std::string> &templates,
                     std::vector<std::string> &notes)
{
    for (const std::string &path : templates) {
        std::string folder, base, why;
        if (!Split(path, folder, base)) {
            notes.push_back("template " + path + " left alone: it names no file");
            continue;
        }
        own::Fd dir(Open_Beneath(rootfs_fd, folder, O_RDONLY | O_DIRECTORY));
        if (!dir.valid()) {
            // A tree without that folder lacks the file: no fault.
            if (errno == ENOENT) continue;
            notes.push_back("template " + path + " left alone: its folder can't be opened inside the tree (" +
                            strerror(errno) + ")");
            continue;
        }
        if (Replace_File(dir.get(), base, Put_Name, name, false, 0, 0, 0, why) < 0)
            notes.push_back("template " + path + " left alone: " + why);
    }
}

int Write_Hostname(int rootfs_fd, const char *name, const Id_Map &map, std::string &why)
{
    if (mkdirat(rootfs_fd, "etc", 0755) == 0 && fchownat(rootfs_fd, "etc", map.uid_base, map.gid_base, 0) != 0) {
        why = std::string("can't give /etc its owner: ") + strerror(errno);
        return -1;
    }
    own::Fd etc(Open_Beneath(rootfs_fd, "etc", O_RDONLY | O_DIRECTORY));
    if (!etc.valid()) {
        why = std::string("can't open /etc inside the tree: ") + strerror(errno);
        return -1;
    }
    // A link there is replaced, never followed.
    if (Replace_File(etc.get(), "hostname", Name_Line, name, true, map.uid_base, map.gid_base, 0644, why) < 0) {
        why = "/etc/hostname: " + why;
        return -1;
    }
    return 0;
}
