// The few liblxc functions the library and its programs call by name, as
// entry points that load liblxc on their first call: a request that only
// reads settings or progress never loads it (nor what it brings along). A
// handle's own operations go through the handle's function pointers, into
// the liblxc that made it.
//
// A program that links liblxc itself gets the same functions either way:
// each entry point takes liblxc's own from the loaded library.
#include <dlfcn.h>
#include <errno.h>
#include <lxc/lxccontainer.h>

namespace {

void *Liblxc()
{
    // Once per process, kept to the end: handles and their operations live
    // in it.
    static void *const handle = dlopen("liblxc.so.1", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    return handle;
}

template <typename F>
F *Liblxc_Function(const char *symbol)
{
    void *handle = Liblxc();
    return handle ? reinterpret_cast<F *>(dlsym(handle, symbol)) : nullptr;
}

}  // namespace

extern "C" {

lxc_container *lxc_container_new(const char *name, const char *configpath)
{
    static auto *const f = Liblxc_Function<decltype(lxc_container_new)>("lxc_container_new");
    if (!f) errno = ELIBACC;
    return f ? f(name, configpath) : nullptr;
}

int lxc_container_put(lxc_container *c)
{
    // As liblxc answers for no handle; a handle exists only once liblxc was
    // loaded.
    if (!c) return -1;
    static auto *const f = Liblxc_Function<decltype(lxc_container_put)>("lxc_container_put");
    return f ? f(c) : -1;
}

int list_active_containers(const char *lxcpath, char ***names, lxc_container ***cret)
{
    static auto *const f = Liblxc_Function<decltype(list_active_containers)>("list_active_containers");
    if (!f) errno = ELIBACC;
    return f ? f(lxcpath, names, cret) : -1;
}

}  // extern "C"
