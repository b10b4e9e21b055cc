/*
 * Finds an entry point by loading its library on first request, then looking the symbol up in the
 * handle kept for it. Both public functions end in one path that holds a single mutex over the
 * table search, the load and the symbol lookup, so two threads can't load or record a library
 * twice. Handles are never closed, so addresses given out stay valid.
 */
#include "service_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <mutex>

namespace {

struct Loaded {
    // Only the pointer is kept, so the caller's text must last as long as the process, as a
    // literal does.
    const char *library;  // one of the names of the header: compared by text
    void *handle;
};

std::mutex g_mutex;
Loaded g_loaded[8];
int g_count = 0;

void Tell(char *error, size_t size, const char *what, const char *detail)
{
    if (error && size > 0) snprintf(error, size, "%s%s%s", what, detail ? ": " : "", detail ? detail : "");
}

// The folder the library holding anchor was loaded from: the services are
// installed beside it, and nowhere else is searched.
bool Own_Folder(const void *anchor, char (&folder)[PATH_MAX])
{
    Dl_info info{};
    if (dladdr(anchor, &info) == 0 || !info.dli_fname) return false;
    const char *slash = strrchr(info.dli_fname, '/');
    if (!slash) {
        // The "." puts a slash into the final path, which keeps dlopen from searching the system's
        // library folders.
        snprintf(folder, sizeof folder, ".");
        return true;
    }
    // "/usr/lib/libx.so" gives 8 and "/usr/lib"; "/libx.so" gives 0 and an empty folder, to which
    // Load adds the slash again.
    size_t n = static_cast<size_t>(slash - info.dli_fname);
    if (n >= sizeof folder) return false;
    memcpy(folder, info.dli_fname, n);
    folder[n] = '\0';
    return true;
}

void *Load(const void *anchor, const char *library, char *error, size_t size)
{
    for (int i = 0; i < g_count; ++i)
        if (strcmp(g_loaded[i].library, library) == 0) return g_loaded[i].handle;
    // Checked before dlopen, so no library is loaded without a slot to record it; a failed load
    // takes none and can be tried again.
    if (g_count == static_cast<int>(sizeof g_loaded / sizeof g_loaded[0])) {
        Tell(error, size, "too many services", nullptr);
        return nullptr;
    }
    char folder[PATH_MAX], path[PATH_MAX];
    if (!Own_Folder(anchor, folder)) {
        Tell(error, size, "can't tell where the service's neighbour lies", nullptr);
        return nullptr;
    }
    int n = snprintf(path, sizeof path, "%s/%s", folder, library);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        Tell(error, size, "service path too long", nullptr);
        return nullptr;
    }
    // Never unloaded: what a service hands out (lists, callbacks) may
    // outlive any one call.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        Tell(error, size, "can't load service", dlerror());
        return nullptr;
    }
    g_loaded[g_count++] = Loaded{library, handle};
    return handle;
}

}  // namespace

void *Service_Symbol(const char *library, const char *symbol, char *error, size_t size)
{
    return Service_Symbol_Beside(reinterpret_cast<const void *>(&Service_Symbol), library, symbol, error, size);
}

void *Service_Symbol_Beside(const void *anchor, const char *library, const char *symbol, char *error, size_t size)
{
    std::lock_guard<std::mutex> hold(g_mutex);
    void *handle = Load(anchor, library, error, size);
    if (!handle) return nullptr;
    // Clears any older error, so the text read after a failed dlsym is its own.
    dlerror();
    void *address = dlsym(handle, symbol);
    if (!address) Tell(error, size, "service lacks its entry", dlerror());
    return address;
}
