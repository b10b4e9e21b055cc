#include "http_transfer.h"

#include <errno.h>
#include <stdio.h>

#include "service_loader.h"
#include "services/service_api.h"

namespace {

// libcurl's CURLE_FAILED_INIT, the answer when the service itself is missing.
constexpr int kFailedInit = 2;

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
    user_ = user;
    progress_ = callback;
    return 0;
}

int O_CURL::Perform()
{
    error_[0] = '\0';
    response_code_ = 0;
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
    request.ca_file = ca_file.c_str();
    return perform(&request, &response_code_, error_, sizeof error_);
}

long O_CURL::Get_Response_Code() { return response_code_; }
