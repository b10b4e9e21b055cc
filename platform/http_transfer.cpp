#include "http_transfer.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <type_traits>

static_assert(std::is_same<curl_off_t, int64_t>::value, "transfer-info amounts are passed as int64_t");

namespace {

constexpr long kBufferSize = 256 * 1024;  // fewer, larger writes on fast links

}  // namespace

O_CURL::O_CURL(const char *url) : curl_(curl_easy_init()), url_(url ? url : "")
{
    if (curl_) curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
}

O_CURL::~O_CURL()
{
    if (fd_ >= 0) close(fd_);
    if (curl_) curl_easy_cleanup(curl_);
}

int O_CURL::Set_Write_Callback_Download(const char *path, long mode)
{
    if (!path || !*path) return -EINVAL;
    path_ = path;
    mode_ = mode;
    return 0;
}

int O_CURL::Set_Progress_Callback_Custom(void *user, int (*callback)(void *, double, double, double, double))
{
    user_ = user;
    progress_ = callback;
    return 0;
}

size_t O_CURL::Write_Body(char *data, size_t size, size_t count, void *self)
{
    O_CURL *t = static_cast<O_CURL *>(self);
    size_t total = size * count;
    if (t->fd_ < 0) return total;  // no file asked for: the body is dropped
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(t->fd_, data + done, total - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            snprintf(t->error_, sizeof t->error_, "writing %s: %s", t->path_.c_str(), strerror(errno));
            return 0;  // libcurl ends the transfer with a write error
        }
        done += static_cast<size_t>(n);
    }
    return total;
}

int O_CURL::Transfer_Info(void *self, int64_t dltotal, int64_t dlnow, int64_t ultotal, int64_t ulnow)
{
    O_CURL *t = static_cast<O_CURL *>(self);
    return t->progress_(t->user_, static_cast<double>(dltotal), static_cast<double>(dlnow),
                        static_cast<double>(ultotal), static_cast<double>(ulnow));
}

int O_CURL::Perform()
{
    error_[0] = '\0';
    if (!curl_) {
        snprintf(error_, sizeof error_, "out of memory");
        return -CURLE_OUT_OF_MEMORY;
    }
    CURL *c = curl_;
    bool ok = curl_easy_setopt(c, CURLOPT_URL, url_.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_MAXREDIRS, max_redirects) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              (ca_file.empty() || curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str()) == CURLE_OK) &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, stall_bytes_per_second) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall_seconds) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &O_CURL::Write_Body) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, this) == CURLE_OK;
    if (ok && progress_) {
        ok = curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &O_CURL::Transfer_Info) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    } else if (ok) {
        ok = curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L) == CURLE_OK;
    }
    if (!ok) {
        snprintf(error_, sizeof error_, "transfer settings refused");
        return -CURLE_FAILED_INIT;
    }

    if (fd_ >= 0) {  // a second Perform starts the file afresh
        close(fd_);
        fd_ = -1;
    }
    if (!path_.empty()) {
        mode_t mode = mode_ > 0 ? static_cast<mode_t>(mode_ & 07777) : 0644;
        fd_ = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd_ < 0) {
            snprintf(error_, sizeof error_, "opening %s: %s", path_.c_str(), strerror(errno));
            return -CURLE_WRITE_ERROR;
        }
    }

    CURLcode rc = curl_easy_perform(c);
    if (fd_ >= 0) {
        int closed = close(fd_);
        fd_ = -1;
        if (closed != 0 && rc == CURLE_OK) {
            snprintf(error_, sizeof error_, "closing %s: %s", path_.c_str(), strerror(errno));
            rc = CURLE_WRITE_ERROR;
        }
    }
    if (rc == CURLE_OK) return 0;
    if (!error_[0]) snprintf(error_, sizeof error_, "%s", curl_easy_strerror(rc));
    return -static_cast<int>(rc);
}

long O_CURL::Get_Response_Code()
{
    long code = 0;
    if (!curl_ || curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) return 0;
    return code;
}
