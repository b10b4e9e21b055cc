/*
 * Decides whether a request was sent from the site it is addressed to. The claimed page address
 * and the Host header are both reduced to a Site by the same Parse_Authority, so letter case or a
 * written default port makes no difference, and the two are then compared field by field. A claim
 * or Host that can't be parsed counts as another site.
 */
#include "request_origin.h"

#include <ctype.h>
#include <string.h>

#include <string>

namespace {

struct Site {
    std::string scheme, host;
    unsigned port = 0;
};

std::string Lower(std::string s)
{
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// "host", "host:port", "[v6]" or "[v6]:port"; the default port of the
// scheme where none is written.
bool Parse_Authority(const std::string &text, const std::string &scheme, Site &out)
{
    std::string host, port;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(0, close + 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        if (!rest.empty()) port = rest.substr(1);
    } else {
        size_t colon = text.find(':');
        // More than one colon outside brackets is refused, since host and port can't be told apart
        // in a bare IPv6 address.
        if (colon != std::string::npos && text.find(':', colon + 1) != std::string::npos) return false;
        host = text.substr(0, colon);
        if (colon != std::string::npos) port = text.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("@/\\?# \t") != std::string::npos) return false;
    unsigned number = 0;
    if (port.empty()) {
        // With https, "nas" and "nas:443" both come out as port 443 and so match.
        number = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
    } else {
        // At most five digits, so stoul can't overflow; 99999 gets past this line and is refused
        // by the range check below.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        number = static_cast<unsigned>(std::stoul(port));
    }
    if (number == 0 || number > 65535) return false;
    out.scheme = scheme;
    out.host = Lower(host);
    out.port = number;
    return true;
}

// "scheme://authority" followed by nothing (an Origin) or by a path, query
// or fragment (a Referer).
bool Parse_Url_Site(const char *url, bool whole, Site &out)
{
    std::string text(url);
    size_t sep = text.find("://");
    // An Origin of "null" ends here, having no "://".
    if (sep == std::string::npos || sep == 0) return false;
    std::string scheme = Lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    size_t start = sep + 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    if (whole && end != text.size()) return false;
    return Parse_Authority(text.substr(start, end - start), scheme, out);
}

}  // namespace

int Is_Same_Origin(const char *origin, const char *referer, const char *host, const char *scheme)
{
    try {
        const char *claimed = origin ? origin : referer;
        if (!claimed) return 1;
        Site from, to;
        if (!host || !Parse_Url_Site(claimed, origin != nullptr, from)) return 0;
        // Host carries no scheme, so the caller's is used, for the default port as well.
        if (!Parse_Authority(host, Lower(scheme && *scheme ? scheme : "http"), to)) return 0;
        return from.scheme == to.scheme && from.host == to.host && from.port == to.port ? 1 : 0;
    } catch (...) {
        // Running out of memory refuses the request instead of letting it pass.
        return 0;
    }
}
