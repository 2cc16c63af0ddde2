#pragma once

#include <cstdlib>

// Owns one reply (or event) that xcb allocated with malloc, and frees it.
namespace zib::native {

template <typename T>
struct XcbReply {
    explicit XcbReply(T* reply)
        : get(reply) {}
    ~XcbReply() { std::free(get); }
    XcbReply(const XcbReply&) = delete;
    XcbReply& operator=(const XcbReply&) = delete;
    T* get;
};

} // namespace zib::native
