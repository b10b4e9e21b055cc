#include "login_guard.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <sstream>
#include <utility>
#include <vector>

#include "atomic_file.h"
#include "own.h"

namespace {

struct Entry {
    std::string kind, key;  // kind "user" or "addr"
    int failures = 0;
    int64_t until = 0;  // no attempt before this time (ms since 1970)
    int64_t last = 0;   // the last attempt counted (ms since 1970)
};

constexpr int64_t kMaxWaitMs = kLoginMaxWait * 1000;

// Milliseconds: a wait of a second must not end at the next tick.
int64_t Now_Ms()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int Make_Dir(const char *dir, mode_t mode)
{
    if (mkdir(dir, mode) == 0 || errno == EEXIST) return 0;
    return -errno;
}

// The folder, locked for the caller: one login at a time reads, counts and
// writes the table. Only a root-owned folder closed to others is used.
int Lock_Folder(own::Fd &dir)
{
    int rc = Make_Dir(NAS_STATE_DIR, 0755);
    if (rc == 0) rc = Make_Dir(LOGIN_GUARD_DIR, 0700);
    if (rc != 0) return rc;
    // O_NOFOLLOW refuses a symbolic link in the folder's place. The checks below use the opened
    // descriptor, so the folder that is checked is the one that gets locked.
    dir.reset(open(LOGIN_GUARD_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return -errno;
    struct stat st;
    if (fstat(dir.get(), &st) != 0) return -errno;
    // Make_Dir accepts a folder that was already there, whatever its owner and mode, so both are
    // checked here; 0077 covers the permission bits of group and others.
    if (st.st_uid != 0 || (st.st_mode & 0077)) return -EPERM;
    while (flock(dir.get(), LOCK_EX) != 0)
        if (errno != EINTR) return -errno;
    return 0;
}

// A damaged or foreign line is dropped, not trusted.
std::vector<Entry> Read_Table()
{
    std::vector<Entry> table;
    char *data = nullptr;
    size_t size = 0;
    if (Read_Whole_File(LOGIN_GUARD_FILE, 1 << 20, &data, &size) != 0) return table;
    own::Mem<char> held(data);
    std::istringstream in(std::string(data, size));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Entry e;
        if (!(fields >> e.kind >> e.key >> e.failures >> e.until >> e.last)) continue;
        if ((e.kind != "user" && e.kind != "addr") || e.failures < 0) continue;
        table.push_back(e);
    }
    return table;
}

// Read_Table splits fields at white space, so a key must hold none: a space in a name would shift
// the numbers, and the line would be dropped at the next read.
int Write_Table(const std::vector<Entry> &table)
{
    std::string text = "# failed logins: kind key failures until last (milliseconds since 1970)\n";
    for (const Entry &e : table)
        text += e.kind + " " + e.key + " " + std::to_string(e.failures) + " " + std::to_string(e.until) + " " +
                std::to_string(e.last) + "\n";
    return Write_File_Atomic(LOGIN_GUARD_FILE, text.data(), text.size(), 0600);
}

// Milliseconds still to wait.
int64_t Wait_Left(const Entry &e, int64_t now) { return e.until <= now ? 0 : e.until - now; }

// The first five failures cost nothing. The sixth gives 1000 << 0, or 1 s, the seventh 2 s and the
// eleventh 32 s. The twelfth has doublings 6 and would give 64 s, so it gets the 60 s limit.
// Testing doublings first also keeps the shift in range when failures is large.
int64_t Wait_After(int failures)
{
    if (failures <= kLoginFreeFailures) return 0;
    int doublings = failures - kLoginFreeFailures - 1;
    return doublings >= 6 ? kMaxWaitMs : std::min<int64_t>(int64_t{1000} << doublings, kMaxWaitMs);
}

Entry *Find(std::vector<Entry> &table, const char *kind, const std::string &key)
{
    for (Entry &e : table)
        if (e.kind == kind && e.key == key) return &e;
    return nullptr;
}

// Drops what is forgotten, and brings a wait that reaches past the longest
// (the clock was set back) down to it, so that it ends. True when anything
// changed.
bool Settle(std::vector<Entry> &table, int64_t now)
{
    bool changed = false;
    for (Entry &e : table) {
        if (e.until <= now + kMaxWaitMs && e.last <= now) continue;
        e.until = std::min(e.until, now + kMaxWaitMs);
        e.last = std::min(e.last, now);
        changed = true;
    }
    size_t before = table.size();
    table.erase(
        std::remove_if(table.begin(), table.end(),
                       [&](const Entry &e) { return e.last < now - kLoginForgetAfter * 1000 && e.until <= now; }),
        table.end());
    return changed || table.size() != before;
}

// How much an entry holds back, for the choice of which one goes when the
// table is full: its failures, up to those that bring the longest wait.
int Weight(const Entry &e)
{
    int weight = 0;
    while (weight < e.failures && Wait_After(weight) < kMaxWaitMs) ++weight;
    return weight;
}

// Makes room for `needed` newcomers. Only an entry past its wait may go, and
// never one of this attempt's own: the one that holds back least (fewest
// failures, then the longest quiet), so one-time names push out one-time
// names, and a name that was failing can't be flushed out by them. 0 when
// there is room; else the milliseconds until enough waits end.
int64_t Make_Room(std::vector<Entry> &table, size_t needed, const std::string &user, const std::string &address,
                  int64_t now)
{
    if (table.size() + needed <= kLoginGuardEntries) return 0;
    needed = table.size() + needed - kLoginGuardEntries;
    auto own = [&](const Entry &e) {
        return (e.kind == "user" && e.key == user) || (e.kind == "addr" && e.key == address);
    };
    std::vector<size_t> free_to_go;
    std::vector<int64_t> waits;
    for (size_t i = 0; i < table.size(); ++i) {
        if (own(table[i])) continue;
        if (int64_t left = Wait_Left(table[i], now))
            waits.push_back(left);
        else
            free_to_go.push_back(i);
    }
    if (free_to_go.size() < needed) {
        // The table is full of waits: the newcomer waits for the first of
        // them to end that makes its room, untried and uncounted.
        size_t nth = needed - free_to_go.size() - 1;
        std::nth_element(waits.begin(), waits.begin() + nth, waits.end());
        return waits[nth];
    }
    std::stable_sort(free_to_go.begin(), free_to_go.end(), [&](size_t a, size_t b) {
        if (Weight(table[a]) != Weight(table[b])) return Weight(table[a]) < Weight(table[b]);
        return table[a].last < table[b].last;
    });
    std::vector<bool> goes(table.size(), false);
    for (size_t i = 0; i < needed; ++i) goes[free_to_go[i]] = true;
    std::vector<Entry> kept;
    kept.reserve(table.size());
    for (size_t i = 0; i < table.size(); ++i)
        if (!goes[i]) kept.push_back(std::move(table[i]));
    table.swap(kept);
    return 0;
}

int Count(const std::string &user, const std::string &address, int64_t *wait, bool *crowded)
{
    *wait = 0;
    *crowded = false;
    own::Fd dir;
    int rc = Lock_Folder(dir);
    if (rc != 0) return rc;
    int64_t now = Now_Ms();
    std::vector<Entry> table = Read_Table();
    bool settled = Settle(table, now);
    const std::pair<const char *, const std::string *> keys[] = {{"user", &user}, {"addr", &address}};
    int64_t left = 0;
    size_t newcomers = 0;
    for (const auto &k : keys) {
        if (Entry *e = Find(table, k.first, *k.second))
            left = std::max(left, Wait_Left(*e, now));
        else
            ++newcomers;
    }
    if (left == 0 && (left = Make_Room(table, newcomers, user, address, now)) > 0) *crowded = true;
    if (left > 0) {
        *wait = (left + 999) / 1000;
        return settled ? Write_Table(table) : 0;
    }
    for (const auto &k : keys) {
        Entry *e = Find(table, k.first, *k.second);
        if (!e) {
            table.push_back(Entry{k.first, *k.second});
            e = &table.back();
        }
        e->failures = std::min(e->failures + 1, 1000);
        e->last = now;
        e->until = now + Wait_After(e->failures);
    }
    return Write_Table(table);
}

int Clear(const std::string &user, const std::string &address)
{
    own::Fd dir;
    int rc = Lock_Folder(dir);
    if (rc != 0) return rc;
    std::vector<Entry> table = Read_Table();
    size_t before = table.size();
    table.erase(std::remove_if(table.begin(), table.end(),
                               [&](const Entry &e) {
                                   return (e.kind == "user" && e.key == user) || (e.kind == "addr" && e.key == address);
                               }),
                table.end());
    return table.size() == before ? 0 : Write_Table(table);
}

}  // namespace

int Count_Login_Attempt(const std::string &user, const std::string &address, int64_t *wait, bool *crowded)
{
    return own::No_Throw([&] { return Count(user, address, wait, crowded); });
}

int Clear_Login_Failures(const std::string &user, const std::string &address)
{
    return own::No_Throw([&] { return Clear(user, address); });
}

std::string Login_Address_Key(const char *remote_addr)
{
    if (!remote_addr) return "unknown";
    in_addr v4;
    if (inet_pton(AF_INET, remote_addr, &v4) == 1) {
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "unknown";
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, remote_addr, &v6) != 1) return "unknown";
    // An IPv4 client of an IPv6 socket shows up as a mapped address. Its last four bytes are the
    // IPv4 address, so it counts under the same key as over plain IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        memcpy(&v4, v6.s6_addr + 12, 4);
        char text[INET_ADDRSTRLEN];
        return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : "unknown";
    }
    memset(v6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &v6, text, sizeof text) ? std::string(text) + "/64" : "unknown";
}
