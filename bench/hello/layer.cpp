// A library of the app's shape and nothing else: C++ with the private C++
// runtime of the request path, strings and exceptions in use (so the runtime's
// pieces come along), one C entry point. Built twice, as the two libraries a
// request loads, for the floor of the app's shape (request_path.sh).
#include <stdexcept>
#include <string>

extern "C" int HELLO_LAYER_ENTRY(const char *text)
{
    try {
        std::string s(text);
        if (s.empty()) throw std::invalid_argument("empty");
        return static_cast<int>(s.size());
    } catch (const std::exception &) {
        return -1;
    }
}
