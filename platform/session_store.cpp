#include "session_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "atomic_file.h"
#include "conf_file.h"
#include "nas_account.h"
#include "own.h"
#include "sha256.h"

namespace {

const char kHex[] = "0123456789abcdef";

bool Is_Token(const char *t)
{
    if (!t || strlen(t) != 32) return false;
    for (const char *p = t; *p; ++p)
        if (!strchr(kHex, *p)) return false;
    return true;
}

std::string Token_Digest(const char *token)
{
    unsigned char md[32];
    Sha256(token, strlen(token), md);
    std::string out;
    for (unsigned i = 0; i < sizeof md; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string Session_Path(const std::string &digest) { return std::string(SESSION_STORE_DIR "/") + digest; }

// Flushes a folder's entries to the disk: a session made or ended must stay
// so across a power cut.
int Sync_Dir(const char *dir)
{
    own::Fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return -errno;
    return fsync(fd.get()) == 0 ? 0 : -errno;
}

// Makes the folder unless it is there; a new one is made durable in its parent.
int Make_Dir(const char *dir, mode_t mode, const char *parent)
{
    if (mkdir(dir, mode) == 0) return Sync_Dir(parent);
    return errno == EEXIST ? 0 : -errno;
}

int Ensure_Store()
{
    int rc = Make_Dir(NAS_STATE_DIR, 0755, "/var/lib");
    if (rc == 0) rc = Make_Dir(SESSION_STORE_DIR, 0700, NAS_STATE_DIR);
    if (rc != 0) return rc;
    struct stat st;
    if (lstat(SESSION_STORE_DIR, &st) != 0) return -errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0077)) return -EPERM;
    return 0;
}

// Removes a session file; 0 once its removal is on the disk.
int Remove(const std::string &path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return -errno;
    int rc = Sync_Dir(SESSION_STORE_DIR);
    return rc == -ENOENT ? 0 : rc;  // no store, no session
}

// Reads one session file; only root-owned, root-only regular files count.
int Load(const std::string &path, std::string &hash, std::string &apps, int64_t &expires, std::string *csrf = nullptr,
         std::string *user = nullptr)
{
    own::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return -errno;
    struct stat st;
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 0077) || st.st_size > 4096)
        return -EPERM;
    char buf[4097];
    ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n < 0) return -EIO;
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Parse_Conf_Text(buf, static_cast<uint64_t>(n), &raw);
    Sect_List_Ptr sections(raw);
    _T_STR_SECT_NODE_ *s = sections.get();
    if (rc < 0 || !s) return -EINVAL;
    char h[80] = "", a[1024] = "", e[32] = "", c[80] = "", u[256] = "";
    bool ok = Get_Pair_String_Value(s->pairs, "hash", sizeof h, h) == 0 &&
              Get_Pair_String_Value(s->pairs, "apps", sizeof a, a) == 0 &&
              Get_Pair_String_Value(s->pairs, "expires", sizeof e, e) == 0;
    Get_Pair_String_Value(s->pairs, "csrf", sizeof c, c);
    Get_Pair_String_Value(s->pairs, "user", sizeof u, u);
    if (!ok) return -EINVAL;
    if (csrf) *csrf = c;
    if (user) *user = u;
    hash = h;
    apps = a;
    expires = strtoll(e, nullptr, 10);
    return 0;
}

bool App_Listed(const std::string &apps, const char *app)
{
    size_t start = 0;
    while (start <= apps.size()) {
        size_t comma = apps.find(',', start);
        std::string one = apps.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (one == "*" || one == app) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

// 16 bytes from the kernel's generator (which waits, at early boot, until it
// is seeded).
void Random_Hex(char out[33])
{
    unsigned char raw[16];
    size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("no randomness");
        got += static_cast<size_t>(n);
    }
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kHex[raw[i] >> 4];
        out[2 * i + 1] = kHex[raw[i] & 15];
    }
    out[32] = '\0';
}

int Create(const char *user, const char *app, int64_t ttl, char token[33], char csrf[33])
{
    if (!user || !*user || !app || !*app || ttl <= 0 || strpbrk(user, "\r\n") || strpbrk(app, "\r\n")) return -EINVAL;
    int64_t expires = 0;
    if (__builtin_add_overflow(static_cast<int64_t>(time(nullptr)), ttl, &expires)) return -EINVAL;
    int rc = Ensure_Store();
    if (rc != 0) return rc;
    char t[33], c[33];
    try {
        Random_Hex(t);
        Random_Hex(c);
    } catch (const std::runtime_error &) {
        return -EIO;
    }
    std::string digest = Token_Digest(t);
    // The anti-forgery token is kept hashed too: the store holds no secret.
    std::string body = "hash=" + digest + "\nuser=" + user + "\napps=" + app + "\nexpires=" + std::to_string(expires) +
                       "\ncsrf=" + Token_Digest(c) + "\n";
    rc = Write_File_Atomic(Session_Path(digest).c_str(), body.data(), body.size(), 0600);
    // The write's own flush of the folder tells no failure.
    if (rc == 0) rc = Sync_Dir(SESSION_STORE_DIR);
    if (rc != 0) return rc;
    memcpy(token, t, sizeof t);
    if (csrf) memcpy(csrf, c, sizeof c);
    return 0;
}

// Compares every byte whatever the first difference, so the time taken
// tells nothing about how much of a guess was right.
bool Same_Digest(const std::string &stored, const std::string &digest)
{
    if (stored.size() != digest.size()) return false;
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < digest.size(); ++i) diff = diff | (stored[i] ^ digest[i]);
    return diff == 0;
}

int Check(const char *token, const char *app, const char *const *csrf = nullptr)
{
    if (!Is_Token(token) || !app || !*app) return -EACCES;
    std::string digest = Token_Digest(token);
    std::string hash, apps, csrf_hash, user;
    int64_t expires = 0;
    if (Load(Session_Path(digest), hash, apps, expires, &csrf_hash, &user) != 0) return -EACCES;
    if (!Same_Digest(hash, digest)) return -EACCES;
    if (expires <= static_cast<int64_t>(time(nullptr))) {
        // Gone for good: a clock set back later must not bring it back.
        Remove(Session_Path(digest));
        return -EACCES;
    }
    if (csrf && (!Is_Token(*csrf) || !Same_Digest(csrf_hash, Token_Digest(*csrf)))) return -EACCES;
    if (!App_Listed(apps, app)) return -EACCES;
    // The account must still be one that may log in: a session does not
    // outlive a lock, a removal or a dropped membership. Ended for good, so
    // that giving the account back its rights later revives no old cookie;
    // an account database that can't be read refuses only this request.
    int rc = Check_Admin_Account(user.c_str());
    if (rc == -EPERM) Remove(Session_Path(digest));
    if (rc == 0) return 0;
    return rc == -EPERM ? -EACCES : rc;
}

int Revoke(const char *token)
{
    if (!Is_Token(token)) return -EINVAL;
    return Remove(Session_Path(Token_Digest(token)));
}

int Purge()
{
    own::Ptr<DIR, closedir> dir(opendir(SESSION_STORE_DIR));
    if (!dir) return 0;
    DIR *d = dir.get();
    int removed = 0;
    int64_t now = static_cast<int64_t>(time(nullptr));
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = Session_Path(e->d_name), hash, apps;
        int64_t expires = 0;
        if (Load(path, hash, apps, expires) != 0 || expires <= now) {
            if (unlink(path.c_str()) == 0) ++removed;
        }
    }
    if (removed > 0) Sync_Dir(SESSION_STORE_DIR);
    return removed;
}

}  // namespace

extern "C" {

int Session_Create(const char *user, const char *app, int64_t ttl, char token[33])
{
    return own::No_Throw([&] { return Create(user, app, ttl, token, nullptr); });
}

int Session_Create_With_Csrf(const char *user, const char *app, int64_t ttl, char token[33], char csrf[33])
{
    return own::No_Throw([&] { return Create(user, app, ttl, token, csrf); });
}

int Session_Check(const char *token, const char *app)
{
    return own::No_Throw([&] { return Check(token, app); });
}

int Session_Check_Request(const char *token, const char *csrf, const char *app)
{
    return own::No_Throw([&] { return Check(token, app, &csrf); });
}

int Session_Revoke(const char *token)
{
    return own::No_Throw([&] { return Revoke(token); });
}

int Session_Purge_Expired(void)
{
    int rc = own::No_Throw([] { return Purge(); });
    return rc < 0 ? 0 : rc;
}

}  // extern "C"
