// A container folder for a catalog entry added at run time, filled from the
// templates the shipped containers' folders are made from.
#include "catalog/container_folder.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <utility>

#include "atomic_file.h"
#include "container_template.h"
#include "holders.h"
#include "nas_utils.h"
#include "paths.h"

namespace {

// Distributions from image servers boot systemd, which halts on this.
constexpr const char *kHaltSignal = "SIGRTMIN+3";

std::string Fill(const char *tmpl, const std::string &name, const std::string &mac)
{
    std::string out(tmpl);
    const std::pair<const char *, std::string> fields[] = {
        {"@CONTAINER_NAME@", name}, {"@CONTAINER_HWADDR@", mac}, {"@CONTAINER_HALT_SIGNAL@", kHaltSignal}};
    for (const auto &[key, value] : fields)
        for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
            out.replace(at, strlen(key), value);
    return out;
}

// Every MAC address the containers' configurations give, in lower case.
std::set<std::string> Macs_In_Use()
{
    std::set<std::string> macs;
    Dir_Ptr dir(opendir(LXC_PATH));
    if (!dir) return macs;
    while (dirent *e = readdir(dir.get())) {
        if (e->d_name[0] == '.') continue;
        char path[PATH_BUFFER_SIZE];
        snprintf(path, sizeof path, LXC_CONFIG_PATH_FMT, e->d_name);
        _T_STR_SECT_NODE_ *raw = nullptr;
        if (Read_Conf_File(path, &raw) < 0) continue;
        Sect_List_Ptr config(raw);
        for (_T_STR_SECT_NODE_ *s = config.get(); s; s = s->next)
            for (_T_STR_PAIR_NODE_ *p = s->pairs; p; p = p->next) {
                size_t n = p->key ? strlen(p->key) : 0;
                if (n < 7 || strcmp(p->key + n - 7, ".hwaddr") != 0 || !p->value) continue;
                std::string mac(p->value);
                for (char &c : mac) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                macs.insert(mac);
            }
    }
    return macs;
}

// Above the shipped containers' addresses (00:16:3e:5e:00:xx).
std::string Free_Mac()
{
    std::set<std::string> used = Macs_In_Use();
    for (unsigned n = 0x100; n <= 0xffff; ++n) {
        char mac[32];
        snprintf(mac, sizeof mac, "00:16:3e:5e:%02x:%02x", n >> 8, n & 0xff);
        if (!used.count(mac)) return mac;
    }
    return std::string();
}

}  // namespace

int Make_Added_Container_Folder(const char *name)
{
    std::string mac = Free_Mac();
    if (mac.empty()) return -EADDRNOTAVAIL;
    char folder[PATH_BUFFER_SIZE];
    snprintf(folder, sizeof folder, CONTAINER_PATH_FMT, name);
    if (mkdir(folder, 0755) != 0) return -errno;
    const std::pair<const char *, const char *> files[] = {{"config", kContainerConfigTemplate},
                                                           {"container.conf", kContainerSettingsTemplate},
                                                           {"net", kContainerNetTemplate},
                                                           {"share", kContainerShareTemplate}};
    for (const auto &[file, tmpl] : files) {
        std::string text = Fill(tmpl, name, mac);
        std::string path = std::string(folder) + "/" + file;
        int rc = Write_File_Atomic(path.c_str(), text.data(), text.size(), 0644);
        if (rc != 0) {
            Remove_Folder_Tree(folder, 0, nullptr);
            return rc;
        }
    }
    return 0;
}
