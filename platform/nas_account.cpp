#include "nas_account.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conf_file.h"
#include "nas_paths.h"

namespace {

constexpr const char *kNasConf = NAS_CONF_PATH;
constexpr size_t kMaxAccountFile = 64u << 20;

struct Login_Settings {
    std::string admin_group = NAS_ADMIN_GROUP_DEFAULT;
    bool allow_root = false;
};

// A missing file or section means the defaults; a value that is no boolean
// keeps root out.
int Read_Login_Settings(Login_Settings &out)
{
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Read_Conf_File(kNasConf, &raw);
    Sect_List_Ptr sections(raw);
    if (rc == -ENOENT) return 0;
    if (rc < 0) return rc;
    for (_T_STR_SECT_NODE_ *s = sections.get(); s; s = s->next) {
        if (strcmp(s->name, NAS_LOGIN_SECTION) != 0) continue;
        char group[256] = "";
        if (Get_Pair_String_Value(s->pairs, NAS_ADMIN_GROUP_KEY, sizeof group, group) == 0 && group[0])
            out.admin_group = group;
        int allow = 0;
        out.allow_root = Get_Pair_Boolean_Value(s->pairs, NAS_ALLOW_ROOT_KEY, &allow) == 0 && allow == 1;
        break;
    }
    return 0;
}

// The account as the check needs it.
struct Account {
    std::string name, hash;  // hash: the shadow entry's, else the passwd entry's
    long uid = -1, gid = -1;
    long expire_day = -1;  // -1: never
};

// The colon-separated fields of the line of a local account file whose
// first field is name. 0 found, -EPERM not in the file, -ENOENT no file,
// another negative errno when it can't be read. The file streams through a
// small buffer, lines of other names skipped whole: a request pays for each
// page of memory it touches first, and the files may hold many accounts.
int Find_Entry(const char *path, const std::string &name, std::vector<std::string> &fields)
{
    own::Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd.valid()) return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return -errno;
    if (!S_ISREG(st.st_mode)) return -EINVAL;
    const std::string key = name + ":";
    std::string line;    // the entry, once its name matched
    size_t matched = 0;  // bytes of key seen at the start of this line
    bool skipping = false, found = false;
    size_t total = 0;
    char buf[4096];
    while (!found) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        if ((total += static_cast<size_t>(n)) > kMaxAccountFile) return -EFBIG;
        const char *p = buf, *end = buf + n;
        while (p < end && !found) {
            if (skipping) {
                const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
                if (!nl) break;
                p = nl + 1;
                skipping = false;
                matched = 0;
            } else if (matched == key.size()) {
                const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
                line.append(p, nl ? nl : end);
                if (line.size() > 65536) return -EFBIG;
                p = nl ? nl + 1 : end;
                found = nl != nullptr;
            } else if (*p == key[matched]) {
                ++matched;
                ++p;
            } else {
                skipping = *p != '\n';
                matched = 0;
                ++p;
            }
        }
    }
    if (!found && matched < key.size()) return -EPERM;
    line.insert(0, key);
    fields.clear();
    for (size_t start = 0;;) {
        size_t colon = line.find(':', start);
        fields.emplace_back(line, start, colon == std::string::npos ? std::string::npos : colon - start);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return 0;
}

// A decimal field; fallback when empty or no number.
long Number(const std::string &text, long fallback)
{
    if (text.empty()) return fallback;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' ? v : fallback;
}

// The *_r lookups want a buffer big enough for the whole record; grown on
// ERANGE. 0 found, -EPERM not there, another negative errno otherwise.
template <typename Rec, typename Lookup>
int Look_Up(Rec &rec, std::vector<char> &buf, Lookup lookup)
{
    buf.resize(4096);
    for (;;) {
        Rec *found = nullptr;
        int rc = lookup(&rec, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 22)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (found) return 0;
        // These say "no such entry" in the lookups' own words.
        if (rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF) return -EPERM;
        return -rc;
    }
}

// The local files first: reading them is what every request can afford,
// where the name service's first use in a process costs several times more.
// Accounts from elsewhere (a directory service) come through the name
// service.
int Read_Account(const char *user, Account &a)
{
    a.name = user;
    std::vector<std::string> f;
    int rc = Find_Entry("/etc/passwd", a.name, f);
    if (rc == 0 && f.size() >= 4) {
        a.hash = f[1];
        a.uid = Number(f[2], -1);
        a.gid = Number(f[3], -1);
    } else if (rc == -EPERM || rc == -ENOENT || rc == 0) {
        passwd pw;
        std::vector<char> buf;
        rc = Look_Up(pw, buf,
                     [&](passwd *r, char *b, size_t n, passwd **out) { return getpwnam_r(user, r, b, n, out); });
        if (rc != 0) return rc;
        a.hash = pw.pw_passwd ? pw.pw_passwd : "";
        a.uid = static_cast<long>(pw.pw_uid);
        a.gid = static_cast<long>(pw.pw_gid);
    } else {
        return rc;
    }
    if (a.uid < 0 || a.gid < 0) return -EPERM;

    rc = Find_Entry("/etc/shadow", a.name, f);
    if (rc == 0 && f.size() >= 8) {
        a.hash = f[1];
        a.expire_day = Number(f[7], -1);
        return 0;
    }
    if (rc != -EPERM && rc != -ENOENT && rc != 0) return rc;
    spwd sp;
    std::vector<char> buf;
    rc = Look_Up(sp, buf, [&](spwd *r, char *b, size_t n, spwd **out) { return getspnam_r(user, r, b, n, out); });
    if (rc == 0) {
        a.hash = sp.sp_pwdp ? sp.sp_pwdp : "";
        a.expire_day = sp.sp_expire;
        return 0;
    }
    // No shadow entry: the hash, and so the lock, is in the passwd entry.
    return rc == -EPERM ? 0 : rc;
}

// 0 when the account is in the group (its own group or a listed member),
// -EPERM when not or when there is no such group.
int Check_Member(const Account &a, const std::string &group)
{
    if (group.find_first_of(":\n") != std::string::npos) return -EPERM;
    std::vector<std::string> f;
    int rc = Find_Entry("/etc/group", group, f);
    long gid = -1;
    std::string members;
    if (rc == 0 && f.size() >= 4) {
        gid = Number(f[2], -1);
        members = f[3];
    } else if (rc == -EPERM || rc == -ENOENT || rc == 0) {
        struct group gr;
        std::vector<char> buf;
        const char *name = group.c_str();
        rc = Look_Up(gr, buf, [&](struct group *r, char *b, size_t n, struct group **out) {
            return getgrnam_r(name, r, b, n, out);
        });
        if (rc != 0) return rc;
        gid = static_cast<long>(gr.gr_gid);
        for (char **m = gr.gr_mem; m && *m; ++m) members += std::string(members.empty() ? "" : ",") + *m;
    } else {
        return rc;
    }
    if (gid >= 0 && a.gid == gid) return 0;
    std::string member;
    for (size_t start = 0, comma = 0; comma != std::string::npos; start = comma + 1) {
        comma = members.find(',', start);
        member.assign(members, start, comma == std::string::npos ? std::string::npos : comma - start);
        if (member == a.name) return 0;
    }
    return -EPERM;
}

// Locked ("!" before the hash, as usermod -L and passwd -l leave it) or past
// its expiry day, counted as PAM counts it.
bool Is_Locked_Or_Expired(const Account &a)
{
    if (!a.hash.empty() && a.hash[0] == '!') return true;
    long today = static_cast<long>(time(nullptr) / 86400);
    return a.expire_day != -1 && today >= a.expire_day;
}

int Check(const char *user)
{
    if (!user || !*user || strchr(user, ':') || strchr(user, '\n')) return -EPERM;
    Login_Settings settings;
    int rc = Read_Login_Settings(settings);
    if (rc != 0) return rc;
    Account a;
    rc = Read_Account(user, a);
    if (rc != 0) return rc;
    if (Is_Locked_Or_Expired(a)) return -EPERM;
    if (a.uid == 0) return settings.allow_root ? 0 : -EPERM;
    return Check_Member(a, settings.admin_group);
}

}  // namespace

extern "C" int Check_Admin_Account(const char *user)
{
    return own::No_Throw([&] { return Check(user); });
}
