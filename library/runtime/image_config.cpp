// The allowlist of an image's LXC settings, and the fragment applied at start.
#include "runtime/image_config.h"

#include <errno.h>
#include <fcntl.h>
#include <lxc/lxccontainer.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "atomic_file.h"
#include "failure_reason.h"
#include "own.h"
#include "paths.h"

namespace {

// LXC's names of the architectures an image may be for (its personality:
// a 32-bit image on a 64-bit NAS runs as linux32).
constexpr const char *kArches[] = {"x86_64",  "amd64", "i686",    "i386",    "x86",    "aarch64",
                                   "arm64",   "armhf", "armel",   "armv7l",  "armv7",  "ppc64le",
                                   "ppc64el", "s390x", "riscv64", "linux32", "linux64"};

// The signals an image may name for its clean halt: its init's own (systemd
// halts on SIGRTMIN+3, busybox's init on SIGUSR1). A halt signal only
// decides how the container is asked to end; it reaches nothing else.
constexpr const char *kHaltSignals[] = {"SIGPWR", "SIGUSR1", "SIGUSR2", "SIGTERM", "SIGINT", "SIGHUP", "SIGRTMIN+3"};

// A fragment is a few lines; anything larger is not ours.
constexpr size_t kFragmentMax = 64 * 1024;

std::string Trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

bool Starts_With(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

// "<dist>.common.conf" or "<dist>.userns.conf", <dist> of lower-case
// letters, digits, '-' and '_': a plain name in LXC's folder, never a path.
bool Is_Distribution_Config(const std::string &file)
{
    for (const char *tail : {".common.conf", ".userns.conf"}) {
        size_t n = strlen(tail);
        if (file.size() <= n || file.compare(file.size() - n, n, tail) != 0) continue;
        const std::string dist = file.substr(0, file.size() - n);
        bool plain = true;
        for (char c : dist) plain = plain && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
        return plain;
    }
    return false;
}

// Why a key off the allowlist is left out, in the owner's words.
const char *Refusal(const std::string &key)
{
    struct Family {
        const char *prefix, *why;
    };
    static const Family kFamilies[] = {
        {"lxc.hook", "hooks run programs on the NAS"},
        {"lxc.mount", "mounts reach the NAS's files"},
        {"lxc.idmap", "the app gives the container its ids"},
        {"lxc.cap.", "capabilities are the app's to set"},
        {"lxc.apparmor.", "it would loosen the container's confinement"},
        {"lxc.seccomp.", "it would loosen the container's confinement"},
        {"lxc.cgroup", "device and resource rules are the app's to set"},
        {"lxc.rootfs", "the app gives the container its root filesystem"},
        {"lxc.net", "the app gives the container its network"},
        {"lxc.include", "only LXC's own distribution configs are included"},
    };
    for (const Family &f : kFamilies)
        if (Starts_With(key, f.prefix)) return f.why;
    return "the app takes no such setting from an image";
}

}  // namespace

Image_Key Judge_Image_Key(const std::string &key, const std::string &value, std::string &line, std::string &why)
{
    if (key == "lxc.arch") {
        for (const char *arch : kArches)
            if (value == arch) {
                line = key + " = " + value;
                return Image_Key::Taken;
            }
        why = "not an architecture LXC knows";
        return Image_Key::Refused;
    }
    if (key == "lxc.signal.halt") {
        for (const char *signal : kHaltSignals)
            if (value == signal) {
                line = key + " = " + value;
                return Image_Key::Taken;
            }
        why = "not a halt signal the app knows";
        return Image_Key::Refused;
    }
    if (key == "lxc.include") {
        const std::string dir = std::string(kLxcConfigDir) + "/";
        std::string path = value;
        if (Starts_With(path, "LXC_TEMPLATE_CONFIG/")) path = dir + path.substr(strlen("LXC_TEMPLATE_CONFIG/"));
        if (!Starts_With(path, dir.c_str()) || !Is_Distribution_Config(path.substr(dir.size()))) {
            why = Refusal(key);
            return Image_Key::Refused;
        }
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            why = "LXC's config " + path + " is not installed on the NAS";
            return Image_Key::Missing;
        }
        line = key + " = " + path;
        return Image_Key::Taken;
    }
    why = Refusal(key);
    return Image_Key::Refused;
}

void Sift_Image_Config(const std::string &text, std::string &fragment, std::vector<std::string> &notes)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string raw = Trim(text.substr(at, end - at));
        at = end + 1;
        if (raw.empty() || raw[0] == '#') continue;
        // Long lines are told cut: the log line stays readable.
        const std::string shown = raw.size() > 160 ? raw.substr(0, 160) + "..." : raw;
        size_t eq = raw.find('=');
        if (eq == std::string::npos) {
            notes.push_back(shown + ": not a setting");
            continue;
        }
        std::string line, why;
        if (Judge_Image_Key(Trim(raw.substr(0, eq)), Trim(raw.substr(eq + 1)), line, why) == Image_Key::Taken)
            fragment += line + "\n";
        else
            notes.push_back(shown + ": " + why);
    }
}

int Apply_Image_Config(lxc_container *handle, const char *name)
{
    char path[PATH_BUFFER_SIZE];
    snprintf(path, sizeof path, CONTAINER_PATH_FMT "/%s", name, kImageConfigName);
    char *data = nullptr;
    size_t size = 0;
    int rc = Read_Whole_File(path, kFragmentMax, &data, &size);
    own::Mem<char> text(data);
    if (rc == -ENOENT) return 0;
    if (rc != 0) {
        Set_Failure_Reason("can't read its image's settings %s: %s", path, strerror(-rc));
        return -1;
    }
    // Sifted again: only what the allowlist takes now reaches LXC, whoever
    // wrote the file and whatever LXC's folder holds today.
    std::string fragment;
    std::vector<std::string> left_out;
    Sift_Image_Config(std::string(text.get(), size), fragment, left_out);
    size_t at = 0;
    while (at < fragment.size()) {
        size_t end = fragment.find('\n', at);
        const std::string line = fragment.substr(at, end - at);
        at = end + 1;
        size_t eq = line.find(" = ");
        const std::string key = line.substr(0, eq), value = line.substr(eq + 3);
        if (!handle->set_config_item(handle, key.c_str(), value.c_str())) {
            Set_Failure_Reason("LXC refused its image's setting %s", line.c_str());
            return -1;
        }
    }
    return 0;
}
