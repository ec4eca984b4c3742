// bridge_tls.cpp - the bridge's TLS client context on OpenSSL.
#include "bridge_tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

bool ipAddress(const std::string &host)
{
    unsigned char bytes[16];
    return inet_pton(AF_INET, host.c_str(), bytes) == 1 ||
           inet_pton(AF_INET6, host.c_str(), bytes) == 1;
}

std::string lastSslError()
{
    char text[256] = "unknown TLS error";
    const unsigned long code = ERR_get_error();
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return text;
}

// Each connection's SSL object is made by libmosquitto, which names the
// address as the server; just before the first handshake message is built
// the configured host takes its place (or, for an IP address, no name).
void nameTheServer(const SSL *ssl, int where, int)
{
    if ((where & SSL_CB_HANDSHAKE_START) == 0)
        return;
    SSL *connection = const_cast<SSL *>(ssl);
    const auto *host = static_cast<const std::string *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    // The macro wants a non-const pointer; the name is copied, not changed.
    char *name = host == nullptr || ipAddress(*host) ? nullptr : const_cast<char *>(host->c_str());
    SSL_set_tlsext_host_name(connection, name);
}

} // namespace

ssl_ctx_st *makeTlsContext(const std::string &caFile, const std::string &host, std::string &why)
{
    SSL_CTX *context = SSL_CTX_new(TLS_client_method());
    if (context == nullptr) {
        why = lastSslError();
        return nullptr;
    }
    const auto fail = [&] {
        why = lastSslError();
        SSL_CTX_free(context);
        return nullptr;
    };
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        return fail();
    if (SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) != 1)
        return fail();
    X509_VERIFY_PARAM *check = SSL_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_hostflags(check, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int named = ipAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(check, host.c_str())
                                      : X509_VERIFY_PARAM_set1_host(check, host.c_str(), 0);
    if (named != 1)
        return fail();
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_app_data(context, const_cast<std::string *>(&host));
    SSL_CTX_set_info_callback(context, nameTheServer);
    return context;
}

void freeTlsContext(ssl_ctx_st *context)
{
    SSL_CTX_free(context);
}
