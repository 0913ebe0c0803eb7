// Whether the OPC UA port can be had. The stack listens with SO_REUSEPORT,
// which would let a second server share a port with the first: a probe
// bound without it finds the port in use first.
#pragma once

#include <string>

namespace brivant::tool::opcua {

// False when a socket bound to `host` (an IPv4 address; "0.0.0.0" for
// every one) and `port` without SO_REUSEPORT cannot be had. A host that is
// not an IPv4 address is left to the stack to try.
bool portFree(const std::string& host, int port);

} // namespace brivant::tool::opcua
