/*
 * Adds OpenSSL's default locations, clearing load errors before later calls see them.
 */
#include "core/proxy/system_roots.h"

#include <openssl/err.h>

namespace core::proxy {

void loadSystemRoots(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
}

}  // namespace core::proxy
