/*
 * Creates the CA inside the scratch directory, then registers its PEM certificate as a root,
 * throwing on refusal.
 */
#include "support/trusted_ca.hpp"

#include <stdexcept>
#include <string>

#include "net/tls.hpp"

namespace qv_test {

TrustedCa::TrustedCa() : ca_(TestCa::create(dir_.path() / "ca")) {
  if (auto added = net::tls::add_extra_root(ca_.cert_pem()); !added) {
    throw std::runtime_error("test CA not accepted: " + added.error());
  }
}

}  // namespace qv_test
