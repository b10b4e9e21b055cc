// The last bytes a console's terminal wrote, kept for a reattaching page.
#pragma once

#include <stddef.h>

#include <string>

namespace console {

class Scrollback {
public:
    explicit Scrollback(size_t capacity) : buf_(capacity, '\0') {}
    void Append(const char *data, size_t size)
    {
        const size_t cap = buf_.size();
        if (size >= cap) {
            data += size - cap;
            size = cap;
        }
        for (size_t i = 0; i < size; ++i) buf_[(start_ + used_ + i) % cap] = data[i];
        used_ += size;
        if (used_ > cap) {
            start_ = (start_ + used_ - cap) % cap;
            used_ = cap;
        }
    }
    // What is kept, oldest first.
    std::string Text() const
    {
        std::string out;
        out.reserve(used_);
        for (size_t i = 0; i < used_; ++i) out += buf_[(start_ + i) % buf_.size()];
        return out;
    }

private:
    std::string buf_;
    size_t start_ = 0, used_ = 0;
};

}  // namespace console
