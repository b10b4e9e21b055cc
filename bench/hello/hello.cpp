// The least a CGI can do: one header and one JSON reply. Built twice, as the
// floor the request-path benchmark compares against: linked with nothing
// extra, and linked with the libraries every request of the app must load
// (liblxc, libarchive, json-c), each one called so the link keeps it. A
// third build adds libcrypto and one SHA-256 through it, as sessions were
// checked before the platform had its own: the price of that choice.
#include <stdio.h>

#ifdef HELLO_LINKED
#include <archive.h>
#include <json-c/json.h>
#include <lxc/lxccontainer.h>
#endif
#ifdef HELLO_CRYPTO
#include <openssl/evp.h>
#endif

int main()
{
#ifdef HELLO_LINKED
    if (!lxc_get_version() || archive_version_number() <= 0 || !json_c_version()) return 1;
#endif
#ifdef HELLO_CRYPTO
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest("0123456789abcdef0123456789abcdef", 32, md, &len, EVP_sha256(), nullptr) != 1) return 1;
#endif
    fputs("Content-Type: application/json; charset=utf-8\r\n\r\n{ \"success\": true }\n", stdout);
    return 0;
}
