// bridge_tls.h - the TLS set-up of the bridge's connection.
//
// The bridge connects to an address it looked up itself, so libmosquitto
// would check the broker's certificate against that address and send it as
// the server name. The context made here checks the certificate chain
// against the configured CA and the certificate's names against the
// configured host (a DNS name, or an IP address when the host is one), and
// sends that host as the server name (SNI; none for an IP address).
#pragma once

#include <string>

struct ssl_ctx_st;

// A new client context, or null with why set (the CA file does not load).
// The caller owns one reference; host must outlive the context.
ssl_ctx_st *makeTlsContext(const std::string &caFile, const std::string &host, std::string &why);
void freeTlsContext(ssl_ctx_st *context);
