// Opening and closing a port: the exported entry points over the backend.
#include "port/port.hpp"

extern "C" {

ORVANE_API OrvaneHandle ORVANE_CALL OpenDevice(const char* port_name) {
    return orvane::detail::open_port(port_name);
}

ORVANE_API int32_t ORVANE_CALL CloseDevice(OrvaneHandle handle) {
    return orvane::detail::close_port(handle);
}

} // extern "C"
