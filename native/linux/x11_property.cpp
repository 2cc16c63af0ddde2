/*
 * Splits a property read into a request that returns a cookie and a constructor that waits for the
 * reply. The readers then check the format, and give an empty result when there is no reply or the
 * format is not theirs.
 */
#include "native/linux/x11_property.h"

#include <cstdlib>
#include <cstring>

namespace zib::native {

namespace {
constexpr std::uint32_t kUnit = 4; // the server counts property lengths and offsets in 32-bit units
} // namespace

xcb_get_property_cookie_t X11Property::request(xcb_connection_t* connection, xcb_window_t window,
                                               xcb_atom_t property, std::uint32_t maxBytes,
                                               std::uint32_t offset) {
    // The 0 keeps the property in place after the read. Sizes are divided down: 10 bytes from
    // offset 8 ask for 2 units from unit 2.
    return xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, offset / kUnit,
                            maxBytes / kUnit);
}

X11Property::X11Property(xcb_connection_t* connection, xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* error = nullptr;
    _reply.reset(xcb_get_property_reply(connection, cookie, &error));
    // An error xcb hands back belongs to the caller; free accepts null, so success needs no test.
    std::free(error);
    // A value longer than the reply that carries it is no value.
    if (_reply && static_cast<std::size_t>(xcb_get_property_value_length(_reply.get())) >
                      static_cast<std::size_t>(_reply->length) * kUnit) {
        // A reply length of 2 units carries 8 bytes, so a claimed value of 9 bytes ends here.
        _reply.reset();
    }
}

std::vector<std::uint32_t> X11Property::items() const {
    if (!_reply || _reply->format != 32) {
        return {};
    }
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(_reply.get()));
    return std::vector<std::uint32_t>(values, values + _reply->value_len);
}

std::optional<std::uint32_t> X11Property::firstItem() const {
    if (!_reply || _reply->format != 32 || _reply->value_len == 0) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, xcb_get_property_value(_reply.get()), sizeof value);
    return value;
}

std::string X11Property::bytes() const {
    if (!_reply || _reply->format != 8) {
        return {};
    }
    const auto* value = static_cast<const char*>(xcb_get_property_value(_reply.get()));
    // The length is passed because the value may contain null bytes.
    return std::string(value, static_cast<std::size_t>(xcb_get_property_value_length(_reply.get())));
}

} // namespace zib::native
