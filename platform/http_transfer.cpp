/*
 * Carries one transfer's settings to the HTTP service and its outcome back. The setters only store
 * values; Perform packs them into a request, calls the service's function and copies the result
 * into the members the getters read. Settings must therefore be in place before Perform, in
 * whatever order, and they stay for a further Perform.
 */
#include "http_transfer.h"

#include <errno.h>
#include <stdio.h>

#include "service_loader.h"
#include "services/service_api.h"

namespace {

// libcurl's CURLE_FAILED_INIT, the answer when the service itself is missing.
constexpr int kFailedInit = 2;

template <size_t N, size_t M>
void To_Hex(const unsigned char (&digest)[N], char (&hex)[M])
{
    // A 16-byte MD5 needs char[33], a 32-byte SHA-256 char[65]; byte 0xaf becomes "af", high half
    // first.
    static_assert(M == 2 * N + 1, "two digits a byte and the terminator");
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < N; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 15];
    }
    hex[2 * N] = '\0';
}

}  // namespace

O_CURL::O_CURL(const char *url) : url_(url ? url : "") {}

O_CURL::~O_CURL() = default;

int O_CURL::Set_Write_Callback_Download(const char *path, long mode)
{
    if (!path || !*path) return -EINVAL;
    path_ = path;
    mode_ = mode;
    return 0;
}

int O_CURL::Set_Progress_Callback_Custom(void *user, int (*callback)(void *, double, double, double, double))
{
    // Kept as a bare pointer, so what it points to must outlive Perform.
    user_ = user;
    progress_ = callback;
    return 0;
}

int O_CURL::Set_Resumable(const char *record_path)
{
    if (!record_path || !*record_path) return -EINVAL;
    record_path_ = record_path;
    return 0;
}

int O_CURL::Perform()
{
    // Cleared before the service is looked up, so the early return below leaves nothing of an
    // earlier run.
    error_[0] = '\0';
    response_code_ = 0;
    resumed_from_ = 0;
    whole_body_ = broke_off_ = false;
    md5_hex_[0] = sha256_hex_[0] = '\0';
    auto *perform = Service_Function<Nas_Http_Perform_Fn>(NAS_HTTP_SERVICE, NAS_HTTP_PERFORM, error_, sizeof error_);
    if (!perform) return -kFailedInit;
    Nas_Http_Request request{};
    request.url = url_.c_str();
    request.path = path_.empty() ? nullptr : path_.c_str();
    request.mode = mode_;
    request.user = user_;
    request.progress = progress_;
    request.stall_seconds = stall_seconds;
    request.stall_bytes_per_second = stall_bytes_per_second;
    request.connect_timeout_seconds = connect_timeout_seconds;
    request.max_redirects = max_redirects;
    request.max_bytes = max_bytes;
    // Without a download path there is no file to resume, so the record is left out.
    request.resume_path = record_path_.empty() || path_.empty() ? nullptr : record_path_.c_str();
    static_assert(kMd5 == NAS_HTTP_MD5 && kSha256 == NAS_HTTP_SHA256, "the service's digest names");
    request.digests = digests;
    Nas_Http_Result result{};
    int rc = perform(&request, &result, error_, sizeof error_);
    // Copied on failure too: broke_off_ matters only then.
    response_code_ = result.response_code;
    resumed_from_ = result.resumed_from;
    whole_body_ = result.whole_body != 0;
    broke_off_ = result.broke_off != 0;
    if (rc == 0 && whole_body_ && (result.digests & NAS_HTTP_MD5)) To_Hex(result.md5, md5_hex_);
    if (rc == 0 && whole_body_ && (result.digests & NAS_HTTP_SHA256)) To_Hex(result.sha256, sha256_hex_);
    return rc;
}

long O_CURL::Get_Response_Code() { return response_code_; }
