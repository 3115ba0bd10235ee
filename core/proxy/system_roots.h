// The machine's trusted root certificates for the proxy's TLS to "https"
// origins. OpenSSL's default locations are the system's on Linux; Windows
// keeps its roots in the certificate store instead, which OpenSSL does not
// read, so there they are copied from the store (both the current user's and
// the machine's "ROOT").
#pragma once

#include <openssl/x509_vfy.h>

namespace core::proxy {

// Adds the roots to `store`. SSL_CERT_FILE and SSL_CERT_DIR are honoured
// everywhere; roots that cannot be read are left out.
void loadSystemRoots(X509_STORE* store);

}  // namespace core::proxy
