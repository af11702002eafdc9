// The TLS settings of the TLS client port, from the configuration's
// "tlsInfo".
#pragma once

#include "broker/config.h"
#include "platform/error/error.h"
#include "platform/net/tls.h"

namespace zubrik::broker {

// The chain of CertFile with the key of KeyFile, TLS 1.2 as the lowest
// version; with Verify, client certificates are required and verified,
// against the authorities of CaFile when it is set (else the host's). A
// CaFile is read, and must hold a certificate, even without Verify.
Result<net::TlsConfigPtr> NewTLSConfig(TLSInfo tlsInfo);

}  // namespace zubrik::broker
