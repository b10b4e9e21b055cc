#include "backup/restore_settings.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "atomic_file.h"
#include "backup/entry_line.h"
#include "conf_file.h"
#include "failure_reason.h"
#include "file_lock.h"
#include "holders.h"
#include "korvane_linux.h"
#include "nas_utils.h"
#include "paths.h"
#include "runtime/image_config.h"

namespace {

// In a container folder while a restore makes it.
constexpr const char *kRestoringMark = ".restoring";
// Above a sifted distribution fragment, as the install writes one.
constexpr const char *kImageConfigHead =
    "# The distribution's LXC settings taken from its backup (only those the app allows);\n"
    "# applied at every start, before the app's own.\n";

int Fail(int err, const std::string &what)
{
    if (err <= 0) err = EIO;
    Set_Failure_Reason("restore: %s: %s", what.c_str(), strerror(err));
    return -err;
}

std::string Folder_Of(const char *name) { return std::string(LXC_PATH "/") + name; }

int Sync_Folder(const std::string &folder)
{
    own::Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || fsync(dir.get()) != 0) return -errno;
    return 0;
}

// Locally administered and unicast, at random: another container's by
// chance one time in 2^46.
std::string Random_Mac()
{
    unsigned char b[6] = {};
    if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
        // No entropy yet: the clock and the process make it.
        uint64_t seed = static_cast<uint64_t>(time(nullptr)) * 1000003u ^ static_cast<uint64_t>(getpid());
        for (unsigned char &c : b) {
            seed = seed * 6364136223846793005ull + 1442695040888963407ull;
            c = static_cast<unsigned char>(seed >> 56);
        }
    }
    b[0] = static_cast<unsigned char>((b[0] & 0xfc) | 0x02);
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

void Replace_All(std::string &text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string Trimmed(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// The lines of an LXC file, each with its key ("" for a comment or a line
// without one).
std::vector<std::pair<std::string, std::string>> Lines(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        size_t eq = line.find('=');
        std::string key = eq == std::string::npos ? std::string() : Trimmed(line.substr(0, eq));
        if (!key.empty() && key[0] == '#') key.clear();
        out.emplace_back(std::move(line), std::move(key));
    }
    return out;
}

bool Is_Hwaddr(const std::string &key) { return key.size() > 7 && key.compare(key.size() - 7, 7, ".hwaddr") == 0; }

// The source's LXC configuration made name's: its folder's paths, its host
// name, and its MAC address (one is added when it gives none).
std::string Moved_Lxc_File(const std::string &text, const std::string &from, const std::string &name,
                           const std::string &mac)
{
    std::string moved = text;
    Replace_All(moved, std::string(LXC_PATH "/") + from + "/", std::string(LXC_PATH "/") + name + "/");
    std::string out;
    bool has_mac = false;
    for (const auto &[line, key] : Lines(moved)) {
        if (Is_Hwaddr(key)) {
            out += key + " = " + mac + "\n";
            has_mac = true;
        } else if (key == "lxc.uts.name") {
            out += key + " = " + name + "\n";
        } else {
            out += line + "\n";
        }
    }
    if (!has_mac) out += "lxc.net.0.hwaddr = " + mac + "\n";
    return out;
}

// A value of letters, digits and the few marks a MAC address or a network
// device name holds.
bool Is_Plain_Value(const std::string &value)
{
    if (value.empty() || value.size() > 63) return false;
    for (char c : value)
        if (!isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '-' && c != '_' && c != '.') return false;
    return true;
}

// The carried net fragment, sifted: its link and MAC address (mac instead,
// when given) and nothing else; every start writes the link again.
std::string Sifted_Net(const std::string &text, const std::string &mac)
{
    std::string out;
    for (const auto &[line, key] : Lines(text)) {
        const std::string value = Trimmed(line.substr(line.find('=') == std::string::npos ? 0 : line.find('=') + 1));
        if (key == "lxc.net.0.link" && Is_Plain_Value(value)) out += key + " = " + value + "\n";
        if (key == "lxc.net.0.hwaddr" && Is_Plain_Value(value)) out += key + " = " + (mac.empty() ? value : mac) + "\n";
    }
    return out;
}

}  // namespace

bool Is_Usable_Name(const char *name)
{
    if (!name || !*name || name[0] == '.') return false;
    size_t n = 0;
    for (const char *p = name; *p; ++p, ++n) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.'))
            return false;
    }
    return n < 64;
}

int Claim_New_Folder(const char *name)
{
    const std::string folder = Folder_Of(name);
    struct stat st;
    if (lstat(folder.c_str(), &st) == 0) {
        const std::string mark = folder + "/" + kRestoringMark;
        if (!S_ISDIR(st.st_mode) || access(mark.c_str(), F_OK) != 0 || Is_Name_Correct(name) == 1) {
            Set_Failure_Reason("restore: %s holds another container's files", folder.c_str());
            return -EEXIST;
        }
        int rc = Remove_Folder_Tree(folder.c_str(), 0, nullptr);
        if (rc < 0 && rc != -ENOENT) return Fail(-rc, "can't clear what a restore left in " + folder);
    }
    if (mkdir(folder.c_str(), 0755) != 0) return Fail(errno, "can't make " + folder);
    const std::string mark = folder + "/" + kRestoringMark;
    if (int rc = Write_File_Atomic(mark.c_str(), "", 0, 0600); rc != 0) {
        Remove_Folder_Tree(folder.c_str(), 0, nullptr);
        return Fail(-rc, "can't mark " + folder);
    }
    if (int rc = Sync_Folder(LXC_PATH); rc != 0) return Fail(-rc, "can't write " + folder + " to disk");
    return 0;
}

int Release_New_Folder(const char *name)
{
    const std::string folder = Folder_Of(name);
    if (unlink((folder + "/" + kRestoringMark).c_str()) != 0 && errno != ENOENT)
        return Fail(errno, "can't unmark " + folder);
    int rc = Sync_Folder(folder);
    return rc == 0 ? 0 : Fail(-rc, "can't write " + folder + " to disk");
}

int Write_Carried_Settings(const char *name, const std::map<std::string, std::string> &small, const char *from)
{
    const std::string folder = Folder_Of(name);
    const std::string mac = from ? Random_Mac() : std::string();
    auto carried = [&](const char *file) {
        auto found = small.find(std::string(backup::kSettingsDir) + "/" + file);
        return found == small.end() ? nullptr : &found->second;
    };
    auto write = [&](const char *file, const std::string &text) {
        const std::string path = folder + "/" + file;
        int rc = Write_File_Atomic(path.c_str(), text.data(), text.size(), 0644);
        return rc == 0 ? 0 : Fail(-rc, "can't write " + path);
    };
    if (const std::string *text = carried("container.conf"))
        if (int rc = write("container.conf", *text); rc != 0) return rc;
    // LXC's own files are never the archive's: LXC runs as root here, and a
    // hook or mount entry in them would run a program or reach the NAS's
    // files. A new container's configuration is its source's on this NAS.
    if (from) {
        const std::string source = Folder_Of(from) + "/config";
        char *data = nullptr;
        size_t size = 0;
        int rc = Read_Whole_File(source.c_str(), 1 << 20, &data, &size);
        own::Mem<char> hold(data);
        if (rc != 0) return Fail(-rc, "can't read " + source);
        if ((rc = write("config", Moved_Lxc_File(std::string(data, size), from, name, mac))) != 0) return rc;
    }
    if (const std::string *text = carried("net"))
        if (int rc = write("net", Sifted_Net(*text, mac)); rc != 0) return rc;
    if (const std::string *text = carried(kImageConfigName)) {
        std::string fragment;
        std::vector<std::string> left_out;
        Sift_Image_Config(*text, fragment, left_out);
        if (int rc = write(kImageConfigName, kImageConfigHead + fragment); rc != 0) return rc;
    } else if (unlink((folder + "/" + kImageConfigName).c_str()) != 0 && errno != ENOENT) {
        return Fail(errno, "can't remove " + folder + "/" + kImageConfigName);
    }
    _T_SETTINGS_ *raw = nullptr;
    if (int rc = Read_Container_Conf(name, &raw); rc != 0) return Fail(-rc, "can't read the settings of " + folder);
    own::Mem<_T_SETTINGS_> settings(raw);
    if (from) {
        settings->auto_start = 0;
        if (int rc = Set_Container_Conf(name, settings.get()); rc != 0) return Fail(-rc, "can't write the settings");
    }
    // The shared folder's file is the app's, as at every start.
    if (int rc = Set_Mount_Share_Folder(name, settings->share_folder); rc != 0)
        return Fail(rc < 0 ? -rc : EIO, "can't write the shared folder file of " + folder);
    return 0;
}

int Add_Catalog_Section(const char *name, const std::map<std::string, std::string> &small, const char *display)
{
    auto found = small.find(backup::kCatalogName);
    if (found == small.end()) return Fail(ENOENT, "the archive carries no catalog section");
    Set_Pair_Format(0);
    _T_STR_SECT_NODE_ *raw = nullptr;
    int rc = Parse_Conf_Text(found->second.data(), found->second.size(), &raw);
    Sect_List_Ptr carried(raw);
    if (rc < 0 || !carried || carried->next) return Fail(EINVAL, "the archive's catalog section can't be read");
    if (strlen(name) >= sizeof carried->name) return Fail(ENAMETOOLONG, name);
    snprintf(carried->name, sizeof carried->name, "%s", name);
    free(carried->header_raw);
    carried->header_raw = nullptr;
    if (display && *display && Set_Pair_String_Value(&carried->pairs, "Display", display) != 0)
        return Fail(ENOMEM, "can't name the section");
    RAIIful::Lock global;
    if (global.Get(GLOBAL_LOCK_NAME) != 0) {
        Set_Failure_Reason("restore: the catalog's lock was not had");
        return -ENOLCK;
    }
    raw = nullptr;
    rc = Read_Conf_File(CATALOG_PATH, &raw);
    Sect_List_Ptr catalog(raw);
    if (rc < 0) return Fail(-rc, "can't read the catalog");
    _T_STR_SECT_NODE_ **tail = nullptr;
    _T_STR_SECT_NODE_ *head = catalog.release();
    for (tail = &head; *tail; tail = &(*tail)->next)
        if (strcmp((*tail)->name, name) == 0) {
            catalog.reset(head);
            Set_Failure_Reason("restore: a container %s exists", name);
            return -EEXIST;
        }
    *tail = carried.release();
    catalog.reset(head);
    if (int w = Update_Conf_File(CATALOG_PATH, catalog.get()); w != 0) return Fail(-w, "can't write the catalog");
    return 0;
}
