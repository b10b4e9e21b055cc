// The HTTP service (libnas_http.so): transfers on libcurl.
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <type_traits>

#include "own.h"
#include "service_api.h"

static_assert(std::is_same<curl_off_t, int64_t>::value, "transfer-info amounts are passed as int64_t");

namespace {

constexpr long kBufferSize = 256 * 1024;  // fewer, larger writes on fast links

struct Transfer {
    const Nas_Http_Request *request;
    int fd = -1;
    char *error;
    size_t error_size;
};

size_t Write_Body(char *data, size_t size, size_t count, void *self)
{
    Transfer *t = static_cast<Transfer *>(self);
    size_t total = size * count;
    if (t->fd < 0) return total;  // no file asked for: the body is dropped
    size_t done = 0;
    while (done < total) {
        ssize_t n = write(t->fd, data + done, total - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            snprintf(t->error, t->error_size, "writing %s: %s", t->request->path, strerror(errno));
            return 0;  // libcurl ends the transfer with a write error
        }
        done += static_cast<size_t>(n);
    }
    return total;
}

int Transfer_Info(void *self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
{
    Transfer *t = static_cast<Transfer *>(self);
    return t->request->progress(t->request->user, static_cast<double>(dltotal), static_cast<double>(dlnow),
                                static_cast<double>(ultotal), static_cast<double>(ulnow));
}

bool Configure(CURL *c, const Nas_Http_Request *r, Transfer *t, char *curl_error)
{
    bool ok = curl_easy_setopt(c, CURLOPT_ERRORBUFFER, curl_error) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_URL, r->url ? r->url : "") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_MAXREDIRS, r->max_redirects) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              (!r->ca_file || !*r->ca_file || curl_easy_setopt(c, CURLOPT_CAINFO, r->ca_file) == CURLE_OK) &&
              curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, r->connect_timeout_seconds) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, r->stall_bytes_per_second) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, r->stall_seconds) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Write_Body) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, t) == CURLE_OK;
    if (!ok) return false;
    if (r->progress)
        return curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Transfer_Info) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_XFERINFODATA, t) == CURLE_OK &&
               curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    return curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L) == CURLE_OK;
}

}  // namespace

extern "C" int Nas_Http_Perform(const Nas_Http_Request *r, long *response_code, char *error, size_t error_size)
{
    *response_code = 0;
    if (error_size > 0) error[0] = '\0';
    own::Ptr<CURL, curl_easy_cleanup> curl(curl_easy_init());
    if (!curl) {
        snprintf(error, error_size, "out of memory");
        return -CURLE_OUT_OF_MEMORY;
    }
    Transfer t{r, -1, error, error_size};
    char curl_error[CURL_ERROR_SIZE] = "";
    if (!Configure(curl.get(), r, &t, curl_error)) {
        snprintf(error, error_size, "transfer settings refused");
        return -CURLE_FAILED_INIT;
    }
    if (r->path) {
        mode_t mode = r->mode > 0 ? static_cast<mode_t>(r->mode & 07777) : 0644;
        t.fd = open(r->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (t.fd < 0) {
            snprintf(error, error_size, "opening %s: %s", r->path, strerror(errno));
            return -CURLE_WRITE_ERROR;
        }
    }

    CURLcode rc = curl_easy_perform(curl.get());
    if (t.fd >= 0 && close(t.fd) != 0 && rc == CURLE_OK) {
        snprintf(error, error_size, "closing %s: %s", r->path, strerror(errno));
        rc = CURLE_WRITE_ERROR;
    }
    long code = 0;
    if (curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code) == CURLE_OK) *response_code = code;
    if (rc == CURLE_OK) return 0;
    if (error_size > 0 && !error[0])
        snprintf(error, error_size, "%s", curl_error[0] ? curl_error : curl_easy_strerror(rc));
    return -static_cast<int>(rc);
}
