#pragma once
// What every libcurl handle of the program shares: one start-up, the process's TLS policy
// (net::tls's trust anchors only, TLS 1.2 or newer, peer and host checked) and the test seam
// that sends a fixed host's connections elsewhere.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace net::curl {

// OpenSSL and libcurl start-up; idempotent and safe from any thread.
void global_init();

// CURLOPT_SSL_CTX_FUNCTION: installs net::tls::trust_store() as the only trust anchors.
// The store is already parsed, so no handle reads PEM (and no system CA file is read).
CURLcode use_trust_store(CURL* handle, void* ssl_ctx, void* unused);

// Sets the TLS policy on a handle: TLS 1.2 minimum, peer and host verification, CAINFO and
// CAPATH unset, the trust store above, no proxy (neither set nor from the environment), no
// signals. False when libcurl refused an option.
bool apply_tls_policy(CURL* handle);

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// The host as written in a URL or a CONNECT_TO/RESOLVE entry (IPv6 literals in brackets).
std::string url_host(std::string_view host);

// The CONNECT_TO list that the test seam (net::testing::override_host) asks for a connection
// to host:port, or null when no override is set. The URL keeps the host, so SNI and the
// certificate check still use it. `url_name` is the host as the URL writes it (its ASCII
// form) when that differs from the name the override is looked up by. `ok` turns false when
// the list cannot be built.
Slist connect_to_override(std::string_view host, std::uint16_t port, bool& ok);
Slist connect_to_override(std::string_view host, std::uint16_t port, std::string_view url_name, bool& ok);

}  // namespace net::curl
