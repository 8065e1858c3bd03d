/*
 * Prepares libcurl handles: process start-up, TLS options and an optional list that reroutes a
 * connection. apply_tls_policy only registers use_trust_store; libcurl calls it later, when it
 * sets up the TLS context of a connection, and a missing store then fails that transfer.
 */
#include "net/curl_tls.hpp"

#include <openssl/ssl.h>

#include <mutex>

#include "net/host_override.hpp"
#include "net/tls.hpp"

namespace net::curl {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    tls::init();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

CURLcode use_trust_store(CURL*, void* ssl_ctx, void*) {
  X509_STORE* store = tls::trust_store();
  if (store == nullptr) return CURLE_SSL_CERTPROBLEM;
  // The set1 form takes a reference of its own, so freeing the context leaves the shared store
  // alive.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

bool apply_tls_policy(CURL* c) {
  // The chain stops at the first refused option, so after false the handle is only partly
  // configured.
  return curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CAINFO, static_cast<char*>(nullptr)) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_trust_store) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_PROXY, "") == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
}

std::string url_host(std::string_view host) {
  std::string text(host);
  // "::1" becomes "[::1]", and a host already in brackets stays as it is.
  if (text.find(':') != std::string::npos && (text.empty() || text.front() != '[')) return "[" + text + "]";
  return text;
}

Slist connect_to_override(std::string_view host, std::uint16_t port, bool& ok) {
  return connect_to_override(host, port, host, ok);
}

Slist connect_to_override(std::string_view host, std::uint16_t port, std::string_view url_name, bool& ok) {
  ok = true;
  const net::Endpoint target = net::connect_target(host, port);
  if (target.host == host && target.port == port) return nullptr;
  // For mail.example port 443 sent to ::1 port 8443 the rule reads mail.example:443:[::1]:8443.
  const std::string rule = url_host(url_name) + ":" + std::to_string(port) + ":" + url_host(target.host) + ":" +
                           std::to_string(target.port);
  Slist list(curl_slist_append(nullptr, rule.c_str()));
  // Null also means that no override applies, so only ok tells a failed allocation apart.
  if (!list) ok = false;
  return list;
}

}  // namespace net::curl
