// The least a CGI can do: one header and one JSON reply. Built several times,
// as the floors the request-path benchmark compares against: linked with
// nothing extra; with json-c only (what a request that reads a file and
// answers in JSON must load); with json-c and liblxc (a request that asks
// LXC); and with liblxc, libarchive and json-c, as every request loaded them
// before the unpacker and liblxc were loaded on first use. Each library is
// called so the link keeps it. One more build adds libcrypto and one SHA-256
// through it, as sessions were checked before the platform had its own: the
// price of that choice. And one with json-c, C++ strings and exceptions under
// the private C++ runtime, and two libraries built the same way (layer.cpp):
// the app's shape (the CGI, the library, the platform) before any work.
#include <stdio.h>

#ifdef HELLO_LINKED
#define HELLO_LXC
#include <archive.h>
#endif
#ifdef HELLO_LXC
#define HELLO_JSONC
#include <lxc/lxccontainer.h>
#endif
#ifdef HELLO_JSONC
#include <json-c/json.h>
#endif
#ifdef HELLO_CRYPTO
#include <openssl/evp.h>
#endif
#ifdef HELLO_LAYERS
extern "C" int Hello_Layer_One(const char *text);
extern "C" int Hello_Layer_Two(const char *text);
// The program carries the same runtime pieces as its libraries, as the CGI does.
#define HELLO_LAYER_ENTRY Hello_Layer_Main
#include "layer.cpp"
#endif

int main()
{
#ifdef HELLO_LINKED
    if (archive_version_number() <= 0) return 1;
#endif
#ifdef HELLO_LXC
    if (!lxc_get_version()) return 1;
#endif
#ifdef HELLO_JSONC
    if (!json_c_version()) return 1;
#endif
#ifdef HELLO_CRYPTO
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest("0123456789abcdef0123456789abcdef", 32, md, &len, EVP_sha256(), nullptr) != 1) return 1;
#endif
#ifdef HELLO_LAYERS
    if (Hello_Layer_Main("main") < 0 || Hello_Layer_One("one") < 0 || Hello_Layer_Two("two") < 0) return 1;
#endif
    fputs("Content-Type: application/json; charset=utf-8\r\n\r\n{ \"success\": true }\n", stdout);
    return 0;
}
