// Downloading a backup: the page asks for a ticket (a request like any
// other, with the anti-forgery header), then lets the browser fetch the
// file with it. The fetch is a plain link, which can't carry that header:
// the ticket stands for it, once, for a minute, and only with the session
// it was given to.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "backup/backup_folder.h"
#include "backup/job_record.h"
#include "failure_log.h"
#include "handlers.h"
#include "holders.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "own.h"
#include "reply.h"
#include "reply_codes.h"
#include "session_store.h"
#include "sha256.h"

namespace {

#define TICKET_DIR BACKUP_JOB_DIR "/tickets"
constexpr int kTicketSeconds = 60;
constexpr const char *kAppId = "pellucor";

std::string Hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string Session_Digest(const char *token)
{
    unsigned char md[32];
    Sha256(token, strlen(token), md);
    return Hex(md, sizeof md);
}

bool Is_Ticket(const char *t)
{
    if (!t || strlen(t) != 32) return false;
    for (const char *p = t; *p; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    return true;
}

// Tickets nobody used go once their minute is over.
void Drop_Stale_Tickets(int dir)
{
    int listed = dup(dir);
    if (listed < 0) return;
    Dir_Ptr d(fdopendir(listed));
    if (!d) {
        close(listed);
        return;
    }
    time_t now = time(nullptr);
    while (dirent *e = readdir(d.get())) {
        struct stat st;
        if (!Is_Ticket(e->d_name) || fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (st.st_mtime + kTicketSeconds < now || st.st_mtime > now + kTicketSeconds) unlinkat(dir, e->d_name, 0);
    }
}

int Open_Ticket_Dir(bool create)
{
    if (create) {
        mkdir(NAS_RUN_DIR, 0755);
        mkdir(BACKUP_JOB_DIR, 0700);
        mkdir(TICKET_DIR, 0700);
    }
    return open(TICKET_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The file name a browser saves it under: the container's name and the
// backup's time, in characters no header can misread.
std::string Saved_Name(const char *name, const std::string &file)
{
    std::string out;
    for (const char *p = name; *p; ++p)
        out += (isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '_' || *p == '.') ? *p : '_';
    return out + "-" + file.substr(0, 15) + BACKUP_FILE_SUFFIX;
}

void Refuse_Download(int code, const char *msg)
{
    fputs("Content-Type: application/json; charset=utf-8\r\nCache-Control: no-store\r\n\r\n", stdout);
    Reply_Error(code, msg);
}

}  // namespace

void Cgi_Prepare_Download(O_CGI_AGENT *agent)
{
    const char *name = agent->Get_Param("name");
    if (!name) return Reply_Error(REPLY_NO_NAME, "name");
    if (Is_Name_Correct(name) == 0) return Reply_Error(REPLY_BAD_PARAM, "name");
    const char *file = agent->Get_Param("file");
    std::string path = file ? Backup_Path(name, file) : "";
    struct stat st;
    if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Reply_Error(REPLY_NO_BACKUP, "no such backup");
    const char *token = agent->Get_Cookie(SESSION_COOKIE_NAME);
    unsigned char random[16];
    own::Fd dir(Open_Ticket_Dir(true));
    if (!token || !dir.valid() || getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        Log_Failure("prepare-download", name, "no ticket could be made", -errno);
        return Reply_Error(REPLY_ACTION_FAILED, "no ticket");
    }
    Drop_Stale_Tickets(dir.get());
    std::string ticket = Hex(random, sizeof random);
    std::string text = std::string(name) + "\n" + file + "\n" + Session_Digest(token) + "\n";
    own::Fd out(openat(dir.get(), ticket.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid() || write(out.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        Log_Failure("prepare-download", name, "the ticket could not be written", -errno);
        unlinkat(dir.get(), ticket.c_str(), 0);
        return Reply_Error(REPLY_ACTION_FAILED, "no ticket");
    }
    RAIIful_Json reply(Json_Dict_Init());
    Json_Dict_Add_Bool(reply.Get(), "success", 1);
    std::string url = "/cgi-bin/pellucor-cgi?act=download-backup&ticket=" + ticket;
    Json_Dict_Add_Str(reply.Get(), "url", url.c_str());
    Reply_Data(reply.Get(), true);
}

void Serve_Backup_Download(O_CGI_AGENT *agent)
{
    const char *token = agent->Get_Cookie(SESSION_COOKIE_NAME);
    if (!token || Session_Check(token, kAppId) != 0) return Reply_No_Session();
    const char *ticket = agent->Get_Param("ticket");
    own::Fd dir(Open_Ticket_Dir(false));
    if (!Is_Ticket(ticket) || !dir.valid()) return Refuse_Download(REPLY_BAD_PARAM, "ticket");
    own::Fd in(openat(dir.get(), ticket, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    char text[1024] = {0};
    ssize_t n = in.valid() ? read(in.get(), text, sizeof text - 1) : -1;
    // One use: whoever takes the ticket away holds it.
    bool taken = in.valid() && fstat(in.get(), &st) == 0 && unlinkat(dir.get(), ticket, 0) == 0;
    if (!taken || n <= 0) return Refuse_Download(REPLY_BAD_PARAM, "ticket");
    time_t now = time(nullptr);
    if (st.st_mtime + kTicketSeconds < now || st.st_mtime > now + kTicketSeconds)
        return Refuse_Download(REPLY_BAD_PARAM, "ticket");
    std::string fields[3];
    const char *at = text;
    for (std::string &f : fields) {
        const char *end = strchr(at, '\n');
        if (!end) return Refuse_Download(REPLY_BAD_PARAM, "ticket");
        f.assign(at, static_cast<size_t>(end - at));
        at = end + 1;
    }
    if (fields[2] != Session_Digest(token)) return Refuse_Download(REPLY_BAD_PARAM, "ticket");
    const char *name = fields[0].c_str();
    std::string path = Backup_Path(name, fields[1].c_str());
    own::Fd file(path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return Refuse_Download(REPLY_NO_BACKUP, "no such backup");
    printf(
        "Content-Type: application/zstd\r\nCache-Control: no-store\r\nContent-Length: %lld\r\n"
        "Content-Disposition: attachment; filename=\"%s\"\r\n\r\n",
        static_cast<long long>(st.st_size), Saved_Name(name, fields[1]).c_str());
    fflush(stdout);
    off_t offset = 0;
    while (offset < st.st_size) {
        ssize_t sent = sendfile(STDOUT_FILENO, file.get(), &offset, static_cast<size_t>(st.st_size - offset));
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            // The browser went, or the file shrank: the length said tells it.
            Log_Failure("download-backup", name, "the transfer broke off", sent < 0 ? -errno : 0);
            return;
        }
    }
}
