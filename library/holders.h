// Owners that release handles, lists and documents on every path.
#pragma once

#include <dirent.h>
#include <lxc/lxccontainer.h>
#include <stdio.h>
#include <stdlib.h>

#include <memory>

#include "conf_file.h"
#include "json_doc.h"
#include "korvane_linux.h"
#include "unique_fd.h"

struct Lxc_Put {
    void operator()(lxc_container *c) const { lxc_container_put(c); }
};
struct Sect_Release {
    void operator()(_T_STR_SECT_NODE_ *s) const { Release_Sect_List(s); }
};
struct Json_Release {
    void operator()(T_JSON *j) const { Json_Free(j); }
};
struct File_Close {
    void operator()(FILE *f) const { fclose(f); }
};
struct Dir_Close {
    void operator()(DIR *d) const { closedir(d); }
};
struct Mem_Free {
    void operator()(void *p) const { free(p); }
};
struct Info_List_Free {
    void operator()(_T_SIMPLE_INFO_ *p) const
    {
        while (p) {
            _T_SIMPLE_INFO_ *next = p->next;
            free(p);
            p = next;
        }
    }
};

using Lxc_Ptr = std::unique_ptr<lxc_container, Lxc_Put>;
using Sect_Ptr = std::unique_ptr<_T_STR_SECT_NODE_, Sect_Release>;
using Json_Ptr = std::unique_ptr<T_JSON, Json_Release>;
using File_Ptr = std::unique_ptr<FILE, File_Close>;
using Dir_Ptr = std::unique_ptr<DIR, Dir_Close>;
template <typename T>
using Mem_Ptr = std::unique_ptr<T, Mem_Free>;
using Info_List_Ptr = std::unique_ptr<_T_SIMPLE_INFO_, Info_List_Free>;
