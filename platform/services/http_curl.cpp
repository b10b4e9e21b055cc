// The HTTP service (libnas_http.so): transfers on libcurl.
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "body_pipeline.h"
#include "own.h"
#include "service_api.h"

static_assert(std::is_same<curl_off_t, int64_t>::value, "transfer-info amounts are passed as int64_t");

namespace {

constexpr long kBufferSize = 256 * 1024;  // fewer, larger writes on fast links
constexpr size_t kRecordMax = 16384;      // a URL and a validator; anything longer is not ours

// What the headers of the response being received say about resuming it.
// Redirects bring several responses: each status line starts afresh.
struct Response_Headers {
    std::string validator;  // a strong ETag, else Last-Modified
    bool strong_etag = false;
    bool ranges = false;  // Accept-Ranges: bytes
    std::string content_range;
};

struct Transfer {
    const Nas_Http_Request *request;
    int fd = -1;
    char *error;
    size_t error_size;
    CURL *curl = nullptr;
    long long offset = 0;      // bytes of the file asked not to be sent again
    std::string validator;     // of the bytes kept, from the resume record
    bool began = false;        // the final response's body has begun
    bool resumed = false;      // ... and it continues the file from offset
    bool complete = false;     // ... and says the file already holds all of it
    bool bad_resume = false;   // a ranged answer that does not fit what we asked
    long long body_bytes = 0;  // of the final response, as received
    Response_Headers headers;
    std::unique_ptr<Body_Pipeline> pipeline;  // writes and hashes the body when digests are asked for
};

std::string Trimmed(const char *data, size_t n)
{
    while (n > 0 && (data[n - 1] == '\r' || data[n - 1] == '\n' || data[n - 1] == ' ' || data[n - 1] == '\t')) --n;
    size_t at = 0;
    while (at < n && (data[at] == ' ' || data[at] == '\t')) ++at;
    return std::string(data + at, n - at);
}

size_t Read_Header(char *data, size_t size, size_t count, void *self)
{
    Transfer *t = static_cast<Transfer *>(self);
    size_t total = size * count;
    if (total >= 5 && strncmp(data, "HTTP/", 5) == 0) {
        t->headers = Response_Headers();
        return total;
    }
    const char *colon = static_cast<const char *>(memchr(data, ':', total));
    if (!colon) return total;
    const std::string name(data, static_cast<size_t>(colon - data));
    const std::string value = Trimmed(colon + 1, total - static_cast<size_t>(colon + 1 - data));
    Response_Headers &h = t->headers;
    if (strcasecmp(name.c_str(), "ETag") == 0) {
        // A weak tag only says "about the same": bytes from two versions must never be joined on it.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            h.validator = value;
            h.strong_etag = true;
        }
    } else if (strcasecmp(name.c_str(), "Last-Modified") == 0) {
        if (!h.strong_etag) h.validator = value;
    } else if (strcasecmp(name.c_str(), "Accept-Ranges") == 0) {
        h.ranges = strcasecmp(value.c_str(), "bytes") == 0;
    } else if (strcasecmp(name.c_str(), "Content-Range") == 0) {
        h.content_range = value;
    }
    return total;
}

// "bytes FIRST-LAST/LENGTH" or "bytes */LENGTH": FIRST (-1 for "*") and
// LENGTH (-1 for "*"). False when it is neither.
bool Parse_Content_Range(const std::string &text, long long *first, long long *length)
{
    if (strncasecmp(text.c_str(), "bytes ", 6) != 0) return false;
    errno = 0;
    const char *p = text.c_str() + 6;
    char *end = nullptr;
    if (*p == '*') {
        *first = -1;
        end = const_cast<char *>(p + 1);
    } else {
        *first = strtoll(p, &end, 10);
        if (errno != 0 || end == p || *end != '-') return false;
        p = end + 1;
        strtoll(p, &end, 10);
        if (errno != 0 || end == p) return false;
    }
    if (*end != '/') return false;
    p = end + 1;
    if (*p == '*') {
        *length = -1;
        return p[1] == '\0';
    }
    *length = strtoll(p, &end, 10);
    return errno == 0 && end != p && *end == '\0';
}

// The validator the record at path keeps for url, or "" when it keeps none
// for it.
std::string Read_Record(const char *path, const char *url)
{
    own::Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::string();
    char buf[kRecordMax];
    size_t have = 0;
    for (ssize_t n; have < sizeof buf && (n = read(fd.get(), buf + have, sizeof buf - have)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::string();
        }
        have += static_cast<size_t>(n);
    }
    const std::string text(buf, have);
    size_t nl = text.find('\n');
    if (nl == std::string::npos || text.compare(0, nl, url) != 0 || strlen(url) != nl) return std::string();
    size_t end = text.find('\n', nl + 1);
    if (end == std::string::npos || end + 1 != text.size()) return std::string();
    return text.substr(nl + 1, end - nl - 1);
}

// Replaces the record at path by url and validator, whole or not at all: a
// torn record would pair the bytes of one version with the tag of another.
bool Write_Record(const char *path, const char *url, const std::string &validator)
{
    const std::string text = std::string(url) + "\n" + validator + "\n";
    if (strchr(url, '\n') || validator.find('\n') != std::string::npos || text.size() > kRecordMax) return false;
    const std::string temporary = std::string(path) + ".new";
    own::Fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return false;
    bool ok = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd.get()) == 0;
    ok = close(fd.release()) == 0 && ok;
    if (ok && rename(temporary.c_str(), path) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

// Settles, at the start of the final response's body, where it goes: after
// the bytes kept (a 206 from exactly there), nowhere (a 416 saying the file
// is already whole), or over the whole file from its start (anything else).
// The record is changed only in the order that never pairs old bytes with a
// new validator. False (and why in error) when the body must not be written.
// With digests asked for, the body goes through a pipeline that writes it
// (unless the file is already whole) and hashes it, the kept bytes first.
bool Start_Pipeline(Transfer *t, long long kept)
{
    const int digests = t->request->digests;
    if (!(digests & (NAS_HTTP_MD5 | NAS_HTTP_SHA256))) return true;
    t->pipeline.reset(new (std::nothrow) Body_Pipeline());
    if (!t->pipeline) {
        snprintf(t->error, t->error_size, "out of memory for the body's digests");
        return false;
    }
    return t->pipeline->Start(digests & NAS_HTTP_MD5, digests & NAS_HTTP_SHA256, t->complete ? -1 : t->fd, t->error,
                              t->error_size) &&
           (kept == 0 || t->pipeline->Add_Kept(t->fd, kept, t->error, t->error_size));
}

bool Begin_Body(Transfer *t)
{
    t->began = true;
    if (t->fd < 0) return true;
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    const Nas_Http_Request *r = t->request;
    long long first = 0, length = 0;
    bool range = Parse_Content_Range(t->headers.content_range, &first, &length);
    if (t->offset > 0 && code == 206) {
        if (range && first == t->offset && lseek(t->fd, t->offset, SEEK_SET) == t->offset) {
            t->resumed = true;
            return Start_Pipeline(t, t->offset);
        }
        // Not the rest we asked for: the next try fetches it whole.
        unlink(r->resume_path);
        t->bad_resume = true;
        snprintf(t->error, t->error_size, "the server resumed %s elsewhere than at byte %lld", r->url, t->offset);
        return false;
    }
    if (t->offset > 0 && code == 416 && range && first == -1 && length == t->offset) {
        t->complete = true;
        return Start_Pipeline(t, t->offset);
    }
    if (r->resume_path) unlink(r->resume_path);
    if (t->offset > 0 && ftruncate(t->fd, 0) != 0) {
        snprintf(t->error, t->error_size, "truncating %s: %s", r->path, strerror(errno));
        return false;
    }
    t->offset = 0;
    // Only an image body the server can send in parts, tagged so that a
    // change is seen, is worth keeping after a break.
    if (r->resume_path && code == 200 && t->headers.ranges && !t->headers.validator.empty())
        Write_Record(r->resume_path, r->url, t->headers.validator);
    // Only the body of the image itself, not a page saying why it is not there.
    return code != 200 || Start_Pipeline(t, 0);
}

size_t Write_Body(char *data, size_t size, size_t count, void *self)
{
    Transfer *t = static_cast<Transfer *>(self);
    size_t total = size * count;
    if (!t->began && !Begin_Body(t)) return 0;  // libcurl ends the transfer with a write error
    t->body_bytes += static_cast<long long>(total);
    const long long bound = t->request->max_bytes;
    if (bound > 0 && t->offset + t->body_bytes > bound) {
        snprintf(t->error, t->error_size, "the answer for %s is larger than %lld bytes", t->request->url, bound);
        return 0;
    }
    if (t->fd < 0 || t->complete) return total;  // no file asked for, or nothing more to put in it
    if (t->pipeline) return t->pipeline->Add(data, total) ? total : 0;  // a failed write: Perform says why
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(t->fd, data + done, total - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            snprintf(t->error, t->error_size, "writing %s: %s", t->request->path, strerror(errno));
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return total;
}

// libcurl counts the bytes of this response; the caller is told about the
// whole body, the bytes kept from before included.
int Transfer_Info(void *self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    Transfer *t = static_cast<Transfer *>(self);
    if (!t->began && t->offset > 0) {
        // Until the body shows whether the kept bytes stay, libcurl's total is
        // that of an answer not yet placed: tell only the bytes in hand.
        dltotal = 0;
        dlnow = t->offset;
    }
    if (t->complete) dltotal = dlnow = t->offset;
    if (t->resumed) {
        if (dltotal > 0) dltotal += t->offset;
        dlnow += t->offset;
    }
    return t->request->progress(t->request->user, static_cast<double>(dltotal), static_cast<double>(dlnow),
                                static_cast<double>(ultotal), static_cast<double>(ulnow));
}

// A failure that a later try of the same transfer may get past: the
// connection dropped or went quiet once the answer was on its way.
bool Broke_Off(CURLcode rc, const Transfer &t)
{
    switch (rc) {
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    case CURLE_OPERATION_TIMEDOUT: return t.began;  // a stall, not a host that never answers
    case CURLE_WRITE_ERROR: return t.bad_resume;
    default: return false;
    }
}

bool Configure(CURL *c, const Nas_Http_Request *r, Transfer *t, char *curl_error)
{
    const bool secure = r->url && strncasecmp(r->url, "https://", 8) == 0;
    bool ok = curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_URL, r->url ? r->url : "") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https") == CURLE_OK &&
              (r->max_bytes <= 0 ||
               curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r->max_bytes)) == CURLE_OK) &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_MAXREDIRS, r->max_redirects) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, r->connect_timeout_seconds) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, r->stall_bytes_per_second) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, r->stall_seconds) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Write_Body) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, t) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Read_Header) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HEADERDATA, t) == CURLE_OK;
    if (!ok) return false;
    if (r->progress)
        return curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer_Info) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_XFERINFODATA, t) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    return curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L) == CURLE_OK;
}

// Opens the body's file. With a resume record that names this URL and a
// validator, the bytes already there stay and t->offset says how many;
// otherwise the file starts empty and an old record goes.
bool Open_Body_File(const Nas_Http_Request *r, Transfer *t)
{
    mode_t mode = r->mode > 0 ? static_cast<mode_t>(r->mode & 07777) : 0644;
    // The digests read back the bytes kept from before.
    const int access = r->digests ? O_RDWR : O_WRONLY;
    if (!r->resume_path) {
        t->fd = open(r->path, access | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        return t->fd >= 0;
    }
    t->validator = Read_Record(r->resume_path, r->url ? r->url : "");
    if (t->validator.empty()) unlink(r->resume_path);
    t->fd = open(r->path, access | O_CREAT | O_CLOEXEC | (t->validator.empty() ? O_TRUNC : 0), mode);
    if (t->fd < 0) return false;
    struct stat st;
    if (fstat(t->fd, &st) != 0) return false;
    t->offset = t->validator.empty() ? 0 : static_cast<long long>(st.st_size);
    return true;
}

}  // namespace

extern "C" int Nas_Http_Perform(const Nas_Http_Request *r, Nas_Http_Result *result, char *error, size_t error_size)
{
    *result = Nas_Http_Result{};
    if (error_size > 0) error[0] = '\0';
    own::Ptr<CURL, curl_easy_cleanup> curl(curl_easy_init());
    if (!curl) {
        snprintf(error, error_size, "out of memory");
        return -CURLE_OUT_OF_MEMORY;
    }
    Transfer t{r, -1, error, error_size};
    t.curl = curl.get();
    char curl_error[CURL_ERROR_SIZE] = "";
    if (!Configure(curl.get(), r, &t, curl_error)) {
        snprintf(error, error_size, "transfer settings refused");
        return -CURLE_FAILED_INIT;
    }
    if (r->path && !Open_Body_File(r, &t)) {
        snprintf(error, error_size, "opening %s: %s", r->path, strerror(errno));
        if (t.fd >= 0) close(t.fd);
        return -CURLE_WRITE_ERROR;
    }

    // Only the rest, and only while the server still has the version the
    // kept bytes came from; else it answers with the whole body.
    own::Ptr<curl_slist, curl_slist_free_all> if_range;
    if (t.offset > 0) {
        const std::string range = std::to_string(t.offset) + "-";
        const std::string header = "If-Range: " + t.validator;
        if_range.reset(curl_slist_append(nullptr, header.c_str()));
        if (!if_range || curl_easy_setopt(curl.get(), CURLOPT_RANGE, range.c_str()) != CURLE_OK ||
            curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, if_range.get()) != CURLE_OK) {
            close(t.fd);
            snprintf(error, error_size, "transfer settings refused");
            return -CURLE_FAILED_INIT;
        }
    }

    CURLcode rc = curl_easy_perform(curl.get());
    // An empty body still settles what the file holds.
    if (rc == CURLE_OK && !t.began && !Begin_Body(&t)) rc = CURLE_WRITE_ERROR;
    // Whatever came is written before the file is closed, also when the
    // transfer broke off: a later one resumes after it.
    bool digests = false;
    if (t.pipeline) {
        char why[128] = "";
        digests = t.pipeline->Finish(result->md5, result->sha256, why, sizeof why);
        if (t.pipeline->Write_Error() != 0) {
            snprintf(error, error_size, "writing %s: %s", r->path, why);
            rc = CURLE_WRITE_ERROR;
        } else if (!digests && rc == CURLE_OK) {
            snprintf(error, error_size, "%s: %s", r->url, why);
            rc = CURLE_WRITE_ERROR;
        }
    }
    if (t.fd >= 0 && close(t.fd) != 0 && rc == CURLE_OK) {
        snprintf(error, error_size, "closing %s: %s", r->path, strerror(errno));
        rc = CURLE_WRITE_ERROR;
    }
    long code = 0;
    if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) result->response_code = code;
    result->resumed_from = t.resumed || t.complete ? t.offset : 0;
    result->whole_body = rc == CURLE_OK && (t.resumed || t.complete || code == 200);
    result->broke_off = Broke_Off(rc, t);
    if (result->whole_body && (r->digests & (NAS_HTTP_MD5 | NAS_HTTP_SHA256)) && r->path) {
        // Asked for and not had, the body can't be believed: the transfer failed.
        if (!digests) {
            snprintf(error, error_size, "the digests of %s's body could not be computed", r->url);
            result->whole_body = 0;
            return -CURLE_WRITE_ERROR;
        }
        result->digests = r->digests & (NAS_HTTP_MD5 | NAS_HTTP_SHA256);
    }
    if (rc == CURLE_OK) return 0;
    if (error_size > 0 && !error[0])
        snprintf(error, error_size, "%s", curl_error[0] ? curl_error : curl_easy_strerror(rc));
    return -static_cast<int>(rc);
}
