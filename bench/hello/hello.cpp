// The least a CGI can do: one header and one JSON reply. Built twice, as the
// floor the request-path benchmark compares against: linked with nothing
// extra, and linked with the libraries every request of the app must load
// (liblxc, libarchive, json-c), each one called so the link keeps it.
#include <stdio.h>

#ifdef HELLO_LINKED
#include <archive.h>
#include <json-c/json.h>
#include <lxc/lxccontainer.h>
#endif

int main()
{
#ifdef HELLO_LINKED
    if (!lxc_get_version() || archive_version_number() <= 0 || !json_c_version()) return 1;
#endif
    fputs("Content-Type: application/json; charset=utf-8\r\n\r\n{ \"success\": true }\n", stdout);
    return 0;
}
