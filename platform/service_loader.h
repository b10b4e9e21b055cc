// The platform's heavier services (HTTP transfers on libcurl, MD5 on
// libcrypto, the network layer on libnl and libnftables) live in libraries of
// their own beside this one and are loaded on first use: a process pays for
// a service only when it calls it. Callers keep using the declared functions;
// only the entry points here know.
#pragma once

#include <stddef.h>

// The services, by library file name (found in this library's own folder
// unless the caller names another one).
#define NAS_HTTP_SERVICE "libnas_http.so"
#define NAS_MD5_SERVICE "libnas_md5.so"
#define NAS_NET_SERVICE "libnas_net.so"

// The address of symbol in service library, which is loaded (once per
// process) on the first call. Null when the library or the symbol can't be
// had; then, when error is not null, why in error (cut to size).
void *Service_Symbol(const char *library, const char *symbol, char *error = nullptr, size_t size = 0);

// The same for a service installed beside another library: the one that
// holds anchor (any function of it). Names are told apart by text alone, so
// no two services share a file name.
void *Service_Symbol_Beside(const void *anchor, const char *library, const char *symbol, char *error = nullptr,
                            size_t size = 0);

// Service_Symbol typed as the function it is, for entry points.
template <typename F>
F *Service_Function(const char *library, const char *symbol, char *error = nullptr, size_t size = 0)
{
    return reinterpret_cast<F *>(Service_Symbol(library, symbol, error, size));
}
