// The XHTTP companion's error values: fixed texts, one per cause, compared by identity. None
// carries an inner error; the tunnel engine reports its own start failure in their place.
#pragma once

#include "base/error.h"

namespace quilo::xhttp {

// Profile checks of Start.
inline const base::Error ErrNotXHTTPServer =
    base::Error::New("XHTTP companion requires a VLESS XHTTP server");
inline const base::Error ErrServerIncomplete = base::Error::New("XHTTP server is incomplete");
inline const base::Error ErrPathEmpty = base::Error::New("XHTTP path is empty");
inline const base::Error ErrPathNotAbsolute = base::Error::New("XHTTP path must begin with '/'");
inline const base::Error ErrModeInvalid = base::Error::New("XHTTP transport mode is invalid");
inline const base::Error ErrNoSecurity = base::Error::New("XHTTP requires TLS or Reality");
inline const base::Error ErrServerNameEmpty = base::Error::New("XHTTP TLS server name is empty");
// Profile checks of StartTCPReality.
inline const base::Error ErrInvalidTCPReality =
    base::Error::New("invalid TCP Reality companion server");
// The Reality record, for both.
inline const base::Error ErrRealityPublicKey =
    base::Error::New("XHTTP Reality public key is invalid");
inline const base::Error ErrRealityShortID = base::Error::New("XHTTP Reality short ID is invalid");

// Starting.
inline const base::Error ErrNotResolved =
    base::Error::New("XHTTP server address could not be resolved");
inline const base::Error ErrAddressInvalid = base::Error::New("XHTTP server address is invalid");
inline const base::Error ErrAlreadyRunning =
    base::Error::New("an XHTTP companion is already running");
inline const base::Error ErrNoPort = base::Error::New("XHTTP local proxy could not reserve a port");
inline const base::Error ErrRenderFailed =
    base::Error::New("XHTTP configuration could not be rendered");
inline const base::Error ErrStartFailed = base::Error::New("XHTTP companion failed to start");

// Closing.
inline const base::Error ErrCleanupIncomplete = base::Error::New("XHTTP cleanup incomplete");
inline const base::Error ErrCleanupFailed = base::Error::New("XHTTP cleanup failed");

// The dialer hook's answer for a socket the protector refused.
inline const base::Error ErrSocketNotProtected =
    base::Error::New("XHTTP socket could not be protected");

}  // namespace quilo::xhttp
