// The container catalog: which containers the app offers, their HDMI
// support and their LXC handles.
#include <errno.h>
#include <string.h>

#include "holders.h"
#include "korvane_linux.h"
#include "paths.h"

namespace {

// The containers of the lxc path that have a monitor answering commands, as
// liblxc lists them from the kernel's socket table in one read. The running
// state is asked of exactly that monitor, and a container without one is
// stopped, so only these need a handle: opening a handle parses the
// container's whole configuration, which made the list cost grow by half a
// millisecond per catalog entry. Whoever holds a socket name gets listed
// here; whether it is root's monitor is Is_Container_Running's to tell.
struct Active_Names {
    char **names = nullptr;
    int count = -1;  // -1: unknown, every entry is asked
    Active_Names() { count = list_active_containers(LXC_PATH, &names, nullptr); }
    Active_Names(const Active_Names &) = delete;
    Active_Names &operator=(const Active_Names &) = delete;
    ~Active_Names()
    {
        for (int i = 0; i < count; ++i) free(names[i]);
        free(names);
    }
    bool May_Run(const char *name) const
    {
        if (count < 0) return true;
        for (int i = 0; i < count; ++i)
            if (strcmp(names[i], name) == 0) return true;
        return false;
    }
};

int Read_Catalog(Sect_List_Ptr &out)
{
    Set_Pair_Format(0);
    _T_STR_SECT_NODE_ *s = nullptr;
    int rc = Read_Conf_File(CATALOG_PATH, &s);
    out.reset(s);
    return rc;
}

}  // namespace

extern "C" {

int Is_Name_Correct(const char *name)
{
    if (!name) return 0;
    Sect_List_Ptr catalog;
    if (Read_Catalog(catalog) < 0) return 0;
    for (_T_STR_SECT_NODE_ *s = catalog.get(); s; s = s->next)
        if (strcmp(s->name, name) == 0) return 1;
    return 0;
}

int Is_Support_HDMI(const char *name)
{
    int value = 0;
    if (Get_Conf_File_Boolean_Value(NAS_CONF_PATH, "Basic", "HdmiPort", &value) >= 0 && value == 0) return 0;
    value = 0;
    Set_Pair_Format(0);
    if (!name) return 0;
    Get_Conf_File_Boolean_Value(CATALOG_PATH, name, "Support_HDMI", &value);
    return value;
}

int Get_Containers_List(_T_SIMPLE_INFO_ **list)
{
    if (!list) return -EINVAL;
    Sect_List_Ptr catalog;
    int rc = Read_Catalog(catalog);
    if (rc < 0) return rc;
    int gate = 1;
    Get_Conf_File_Boolean_Value(NAS_CONF_PATH, "Basic", "HdmiPort", &gate);
    if (!catalog) {
        *list = nullptr;
        return 0;
    }

    Active_Names active;
    Info_List_Ptr head;
    _T_SIMPLE_INFO_ *tail = nullptr;
    for (_T_STR_SECT_NODE_ *s = catalog.get(); s; s = s->next) {
        own::Mem<_T_SIMPLE_INFO_> node(static_cast<_T_SIMPLE_INFO_ *>(calloc(1, sizeof(_T_SIMPLE_INFO_))));
        if (!node) return -ENOMEM;
        int hdmi = 0;
        // One incomplete section hides the whole catalog: a partial list
        // would look like containers vanished.
        if (Get_Pair_String_Value(s->pairs, "Display", sizeof node->display, node->display) != 0 ||
            Get_Pair_String_Value(s->pairs, "Download_Url", sizeof node->download_url, node->download_url) != 0 ||
            Get_Pair_Boolean_Value(s->pairs, "Support_HDMI", &hdmi) != 0)
            return -EINVAL;
        node->support_hdmi = hdmi;
        if (strlen(s->name) >= sizeof node->name) return -EINVAL;
        memcpy(node->name, s->name, strlen(s->name) + 1);
        lxc_container *c = nullptr;
        if (active.May_Run(node->name) && Get_Container(node->name, &c) == 0) {
            Lxc_Ptr handle(c);
            node->running = Is_Container_Running(handle.get(), nullptr);
        }
        if (gate == 0) node->support_hdmi = 0;
        _T_SIMPLE_INFO_ *raw = node.release();
        if (tail)
            tail->next = raw;
        else
            head.reset(raw);
        tail = raw;
    }
    *list = head.release();
    return 0;
}

int Get_Container(const char *name, lxc_container **container)
{
    if (!name || !container) return -1;
    Lxc_Ptr c(lxc_container_new(name, LXC_PATH));
    if (!c) return -1;
    if (!c->is_defined(c.get())) return -1;
    *container = c.release();
    return 0;
}

}  // extern "C"
