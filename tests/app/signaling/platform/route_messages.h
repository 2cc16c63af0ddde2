/*
 * Test support that assembles netlink datagrams byte by byte. A call to message starts a new
 * message, and the attribute calls after it extend that one, so message has to come first. Each
 * step pads to the alignment and rewrites the current message's length, which keeps the bytes
 * complete after every call.
 */
#pragma once

#include <QByteArray>
#include <cstdint>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

namespace zibtest {

// Builds netlink datagrams as the kernel lays them out: each message a header,
// a fixed body and aligned attributes.
class RouteDatagram {
public:
    // The body is copied as raw memory, so its exact type decides the size on the wire.
    template <typename Body>
    RouteDatagram& message(uint16_t type, const Body& body, uint32_t sequence = 0, uint16_t flags = 0) {
        // Taken before anything is appended, because finish writes the length at this offset.
        _start = _data.size();
        nlmsghdr header{};
        header.nlmsg_type = type;
        header.nlmsg_seq = sequence;
        header.nlmsg_flags = flags;
        append(&header, sizeof(header));
        append(&body, sizeof(body));
        return finish();
    }
    RouteDatagram& attribute(uint16_t type, const void* value, size_t size) {
        rtattr header{};
        // The length leaves out the padding: "eth0" with its zero gives 4 + 5 = 9, though 12 bytes
        // are used.
        header.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        header.rta_type = type;
        append(&header, sizeof(header));
        append(value, size);
        return finish();
    }
    RouteDatagram& attribute(uint16_t type, const char* text) {
        return attribute(type, text, std::strlen(text) + 1);
    }
    // T sets the width of the value, so callers name it explicitly.
    template <typename T>
    RouteDatagram& attributeValue(uint16_t type, T value) {
        return attribute(type, &value, sizeof(value));
    }

    const QByteArray& bytes() const { return _data; }

private:
    void append(const void* data, size_t size) {
        _data.append(static_cast<const char*>(data), static_cast<qsizetype>(size));
        // Counting from the start of the buffer works because every earlier append also ended
        // aligned.
        while (_data.size() % NLMSG_ALIGNTO != 0) {
            _data.append('\0');
        }
    }
    // Runs again for each attribute: a bare link message has length 32, and adding the name "eth0"
    // makes it 44.
    RouteDatagram& finish() {
        const auto length = static_cast<uint32_t>(_data.size() - _start);
        std::memcpy(_data.data() + _start, &length, sizeof(length)); // nlmsg_len comes first
        return *this;
    }

    QByteArray _data;
    qsizetype _start = 0;
};

inline ifinfomsg linkBody(int index, unsigned flags, unsigned char family = AF_UNSPEC) {
    ifinfomsg body{};
    body.ifi_family = family;
    body.ifi_index = index;
    body.ifi_flags = flags;
    return body;
}

inline ifaddrmsg addressBody(int index, unsigned char family, unsigned char prefix, unsigned char scope,
                             unsigned char flags = 0) {
    ifaddrmsg body{};
    body.ifa_family = family;
    body.ifa_prefixlen = prefix;
    body.ifa_scope = scope;
    body.ifa_flags = flags;
    body.ifa_index = static_cast<uint32_t>(index);
    return body;
}

} // namespace zibtest
