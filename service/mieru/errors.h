// The Mieru companion's error values: fixed texts, one per cause, compared by identity. None
// carries an inner error unless it says so; the tunnel engine reports its own start failure in
// their place.
#pragma once

#include "base/error.h"

namespace quilo::mieru {

// Profile checks (validate), in the order they are made.
inline const base::Error ErrNotMieru = base::Error::New("Mieru companion requires a Mieru server");
inline const base::Error ErrIncomplete = base::Error::New("Mieru server is incomplete");
inline const base::Error ErrProfileEmpty = base::Error::New("Mieru profile is empty");
inline const base::Error ErrTransportInvalid = base::Error::New("Mieru transport is invalid");
inline const base::Error ErrMtuInvalid = base::Error::New("Mieru MTU is invalid");
inline const base::Error ErrMultiplexingInvalid = base::Error::New("Mieru multiplexing is invalid");
inline const base::Error ErrHandshakeModeInvalid =
    base::Error::New("Mieru handshake mode is invalid");

// Starting.
inline const base::Error ErrAddressUnresolved =
    base::Error::New("Mieru server address could not be resolved");
inline const base::Error ErrAddressInvalid = base::Error::New("Mieru server address is invalid");
inline const base::Error ErrAlreadyRunning =
    base::Error::New("a Mieru companion is already running");
inline const base::Error ErrProfileInvalid = base::Error::New("Mieru profile is invalid");
inline const base::Error ErrClientNotStarted = base::Error::New("Mieru client could not start");
inline const base::Error ErrProxyListen = base::Error::New("Mieru local proxy could not listen");
inline const base::Error ErrProxyNotStarted = base::Error::New("Mieru local proxy could not start");

// Sockets toward the server.
inline const base::Error ErrSocketNotProtected =
    base::Error::New("Mieru socket could not be protected");

// Closing.
inline const base::Error ErrAllocationIncomplete = base::Error::New("Mieru allocation incomplete");
inline const base::Error ErrCleanupIncomplete = base::Error::New("Mieru cleanup incomplete");
inline const base::Error ErrClientSocketCleanup =
    base::Error::New("Mieru client socket cleanup failed");

// Serving one local SOCKS5 client. The texts of a failed request wrap their cause; nothing in
// the companion looks at them.
inline const base::Error ErrNotClientRole =
    base::Error::New("retained SOCKS requires client proxy");
inline const base::Error ErrNegotiation = base::Error::New("SOCKS5 method negotiation failed");
inline const base::Error ErrStreamNotOpened = base::Error::New("Mieru stream could not be opened");
inline const base::Error ErrRequestFailed = base::Error::New("SOCKS5 request failed");
inline const base::Error ErrAssociationSocket =
    base::Error::New("SOCKS5 association socket could not be opened");

}  // namespace quilo::mieru
