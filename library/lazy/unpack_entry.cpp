// Entry points of the unpacker. Unpacking (install/extract.cpp with its xz
// decoder) is the library libkorvane_unpack.so beside this one, with
// libarchive and liblzma behind it, loaded by the first install: no other
// request pays for loading them.
#include <errno.h>
#include <stdio.h>

#include "failure_reason.h"
#include "korvane_linux.h"
#include "service_loader.h"

#define KORVANE_UNPACK_SERVICE "libkorvane_unpack.so"

namespace {

// Why the unpacker could not be loaded, for Get_Unpack_Report; also what
// tells the loader where this library lies.
char g_load_error[256];
bool g_asked = false;

// The unpacker's function of that name; null, and why in g_load_error, when
// it can't be had.
template <typename F>
F *Unpacker(const char *symbol)
{
    return reinterpret_cast<F *>(
        Service_Symbol_Beside(g_load_error, KORVANE_UNPACK_SERVICE, symbol, g_load_error, sizeof g_load_error));
}

}  // namespace

extern "C" {

int Install_Container(const char *image_path, const char *name)
{
    if (!name) return -EINVAL;
    g_asked = true;
    g_load_error[0] = '\0';
    auto *install = Unpacker<decltype(Install_Container)>("Install_Container");
    if (install) return install(image_path, name);
    Set_Failure_Reason("can't unpack %s: %s", name, g_load_error);
    return -1;
}

int Get_Unpack_Report(int *skipped, const char **reason)
{
    // Nothing unpacked yet in this process: nothing to report, and no
    // reason to load the unpacker for it.
    auto *report = g_asked ? Unpacker<decltype(Get_Unpack_Report)>("Get_Unpack_Report") : nullptr;
    if (report) return report(skipped, reason);
    if (skipped) *skipped = 0;
    if (reason) *reason = g_load_error;
    return 0;
}

int Get_Unpack_Findings(int *device_nodes, int *no_space)
{
    auto *findings = g_asked ? Unpacker<decltype(Get_Unpack_Findings)>("Get_Unpack_Findings") : nullptr;
    if (findings) return findings(device_nodes, no_space);
    if (device_nodes) *device_nodes = 0;
    if (no_space) *no_space = 0;
    return 0;
}

int Get_Image_Notes(const char **notes)
{
    auto *told = g_asked ? Unpacker<decltype(Get_Image_Notes)>("Get_Image_Notes") : nullptr;
    if (told) return told(notes);
    if (notes) *notes = "";
    return 0;
}

}  // extern "C"
