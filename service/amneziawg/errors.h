// The AmneziaWG companion's error values: fixed texts, one per cause, compared by identity. None
// carries an inner error; the tunnel engine reports its own start failure in their place.
#pragma once

#include "base/error.h"

namespace quilo::amneziawg {

// Profile checks (Validate), in the order they are made.
inline const base::Error ErrNotWireGuard = base::Error::New("server is not WireGuard or AmneziaWG");
inline const base::Error ErrIncomplete = base::Error::New("AmneziaWG configuration is incomplete");
inline const base::Error ErrKeyInvalid = base::Error::New("AmneziaWG key is invalid");
// Also a start's failure to resolve the server or to make its host route.
inline const base::Error ErrAddressInvalid = base::Error::New("AmneziaWG address is invalid");
inline const base::Error ErrObfuscationInvalid =
    base::Error::New("AmneziaWG obfuscation parameters are invalid");

// Starting.
inline const base::Error ErrAlreadyRunning =
    base::Error::New("a WireGuard-family tunnel is already running");
inline const base::Error ErrStackNotCreated =
    base::Error::New("AmneziaWG network stack could not be created");
inline const base::Error ErrConfigurationRejected =
    base::Error::New("AmneziaWG device configuration was rejected");
inline const base::Error ErrDeviceNotStarted = base::Error::New("AmneziaWG device could not start");
inline const base::Error ErrProtectionUnavailable =
    base::Error::New("AmneziaWG socket protection is unavailable");
inline const base::Error ErrSocketNotProtected =
    base::Error::New("AmneziaWG socket could not be protected");
inline const base::Error ErrKeepaliveRejected =
    base::Error::New("AmneziaWG keepalive could not be enabled");
inline const base::Error ErrProxyListen = base::Error::New("AmneziaWG proxy could not listen");
inline const base::Error ErrUdpProxyListen =
    base::Error::New("AmneziaWG UDP proxy could not listen");

// Closing.
inline const base::Error ErrCleanupFailed = base::Error::New("AmneziaWG cleanup failed");
inline const base::Error ErrAllocationIncomplete =
    base::Error::New("AmneziaWG allocation incomplete");

// The relay's look-up of a datagram's host name answered, but with no IP address.
inline const base::Error ErrUdpNoAddress =
    base::Error::New("AmneziaWG UDP hostname resolved to no address");

}  // namespace quilo::amneziawg
