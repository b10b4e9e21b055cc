// nas-web-hosts: the host names the NAS's web server answers to.
//
// A page of another site can rebind its own name to 127.0.0.1 and so reach
// the loopback-only web server from the owner's browser; its requests then
// carry that site's name in Host. The web server therefore serves only the
// names this NAS is known by, read when it starts (include_shell):
//   - localhost, 127.0.0.1 and [::1];
//   - the NAS's host name and the addresses on its interfaces (IPv6
//     link-local ones left out: a browser can't name them without a zone);
//   - the setting in /etc/nas.conf, names or addresses separated by blanks
//     or commas (from ';' or '#' on, the rest of the line is a comment):
//       [Web]
//       Host_Names = nas.example.lan, 192.0.2.10
// A name that is neither a DNS name nor an address is left out with a note
// on stderr. Names are lower-cased, without a trailing dot, addresses in
// their canonical form, IPv6 ones in brackets: the forms the web server
// compares, since it normalizes Host the same way.
//
//   nas-web-hosts              one name per line
//   nas-web-hosts --lighttpd   var.nas_host_names: an anchored,
//                              case-insensitive pattern of those names with
//                              or without a port
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conf_file.h"
#include "nas_paths.h"
#include "own.h"

namespace {

constexpr const char *kNasConf = NAS_CONF_PATH;
constexpr const char *kSection = "Web";
constexpr const char *kKey = "Host_Names";

bool Is_Lower_Alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// RFC 1123 labels of letters, digits and inner hyphens. The last label must
// not be all digits: "127.1" or "2130706433" would read as addresses to some
// resolvers, and the web server refuses them anyway.
bool Valid_Dns_Name(const std::string &name)
{
    if (name.empty() || name.size() > 253) return false;
    size_t start = 0;
    bool last_all_digits = true;
    while (start <= name.size()) {
        size_t end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        size_t len = end - start;
        if (len == 0 || len > 63) return false;
        if (name[start] == '-' || name[end - 1] == '-') return false;
        last_all_digits = true;
        for (size_t i = start; i < end; ++i) {
            char c = name[i];
            if (!Is_Lower_Alnum(c) && c != '-') return false;
            if (c < '0' || c > '9') last_all_digits = false;
        }
        start = end + 1;
    }
    return !last_all_digits;
}

// The canonical form of a name or address, or "" when it is neither.
std::string Canonical_Host(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool bracketed = text.size() > 2 && text.front() == '[' && text.back() == ']';
    if (bracketed) text = text.substr(1, text.size() - 2);
    char buf[INET6_ADDRSTRLEN];
    in6_addr a6;
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        if (!inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return "";
        return std::string("[") + buf + "]";
    }
    if (bracketed) return "";  // brackets hold IPv6 addresses only
    in_addr a4;
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        if (!inet_ntop(AF_INET, &a4, buf, sizeof buf)) return "";
        return buf;
    }
    if (!text.empty() && text.back() == '.') text.pop_back();
    return Valid_Dns_Name(text) ? text : "";
}

void Add_Unique(std::vector<std::string> &names, const std::string &name)
{
    for (const auto &n : names)
        if (n == name) return;
    names.push_back(name);
}

void Add_Interface_Addresses(std::vector<std::string> &names)
{
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        fprintf(stderr, "nas-web-hosts: the interfaces' addresses are unknown: %s\n", strerror(errno));
        return;
    }
    own::Ptr<ifaddrs, freeifaddrs> list(raw);
    for (ifaddrs *i = list.get(); i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN];
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto *sin = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
            if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) Add_Unique(names, buf);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
            if (IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) continue;
            if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) Add_Unique(names, std::string("[") + buf + "]");
        }
    }
}

void Add_Host_Name(std::vector<std::string> &names)
{
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return;
    std::string name = Canonical_Host(buf);
    if (!name.empty()) Add_Unique(names, name);
}

void Add_Setting(std::vector<std::string> &names)
{
    char *raw = nullptr;
    int rc = Get_Conf_File_String_Value(kNasConf, kSection, kKey, nullptr, &raw);
    if (rc == -ENOENT) return;  // no file, section or key: no extra names
    if (rc != 0) {
        fprintf(stderr, "nas-web-hosts: %s: [%s] %s unread: %s\n", kNasConf, kSection, kKey, strerror(-rc));
        return;
    }
    own::Mem<char> held(raw);
    std::string text(raw);
    text = text.substr(0, text.find_first_of(";#"));
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find_first_of(" \t,", i);
        if (j == std::string::npos) j = text.size();
        std::string item = text.substr(i, j - i);
        i = j + 1;
        if (item.empty()) continue;
        std::string name = Canonical_Host(item);
        if (name.empty()) {
            fprintf(stderr, "nas-web-hosts: %s: [%s] %s: \"%s\" is not a host name or address: left out\n", kNasConf,
                    kSection, kKey, item.c_str());
            continue;
        }
        Add_Unique(names, name);
    }
}

// Only names that passed Canonical_Host get here: letters, digits, '-', '.',
// ':' and brackets. Everything but letters, digits, '-' and ':' is escaped,
// so no name can widen the pattern, and none carries a '"' that could end
// the string in the web server's configuration.
std::string Pattern(const std::vector<std::string> &names)
{
    std::string out = "(?i)^(";
    for (size_t n = 0; n < names.size(); ++n) {
        if (n) out += '|';
        for (char c : names[n]) {
            if (!Is_Lower_Alnum(c) && c != '-' && c != ':') out += '\\';
            out += c;
        }
    }
    out += ")(:[0-9]+)?$";
    return out;
}

int Usage()
{
    fputs("usage: nas-web-hosts [--lighttpd]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    bool lighttpd = false;
    if (argc == 2 && strcmp(argv[1], "--lighttpd") == 0)
        lighttpd = true;
    else if (argc != 1)
        return Usage();

    try {
        std::vector<std::string> names = {"localhost", "127.0.0.1", "[::1]"};
        Add_Host_Name(names);
        Add_Interface_Addresses(names);
        Add_Setting(names);
        if (lighttpd) {
            printf(
                "# The names this NAS is known by, from nas-web-hosts at the web server's start.\n"
                "var.nas_host_names = \"%s\"\n",
                Pattern(names).c_str());
        } else {
            for (const auto &n : names) printf("%s\n", n.c_str());
        }
    } catch (const std::bad_alloc &) {
        fputs("nas-web-hosts: out of memory\n", stderr);
        return 1;
    }
    // A short answer must not pass for the whole list.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "nas-web-hosts: cannot write: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
