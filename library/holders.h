// Owners of the handles, lists and documents the library works with, each
// released by its own free function on every path (platform/own.h).
#pragma once

#include <dirent.h>
#include <lxc/lxccontainer.h>
#include <stdio.h>
#include <stdlib.h>

#include "conf_file.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "own.h"

// A container list as Get_Containers_List hands it out: every node from malloc.
inline void Free_Info_List(_T_SIMPLE_INFO_ *p)
{
    while (p) {
        _T_SIMPLE_INFO_ *next = p->next;
        free(p);
        p = next;
    }
}

using Lxc_Ptr = own::Ptr<lxc_container, lxc_container_put>;
using File_Ptr = own::Ptr<FILE, fclose>;
using Dir_Ptr = own::Ptr<DIR, closedir>;
using Info_List_Ptr = own::Ptr<_T_SIMPLE_INFO_, Free_Info_List>;
