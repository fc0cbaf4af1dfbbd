// Client profiles of the kinds providers hand out, and those the peer and
// end-to-end suites connect with: the profile check admits each of them, and
// openvpn 2.6 reads each without an error. Certificates and keys are
// stand-ins: openvpn reads them only after the whole profile.
#pragma once

#include <string>
#include <vector>

namespace velk_test::openvpn_profiles {

struct Named {
  std::string what;
  std::string profile;
};

inline std::vector<Named> admitted_client_profiles() {
  const std::string ca = "<ca>\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n</ca>\n";
  return {
      {"the peer suite's profile",
       "client\ndev tun\nproto udp\nremote 10.99.0.2 1194\nnobind\nremote-cert-tls server\nauth-user-pass\n"
       "verb 3\nconnect-retry 1\n" +
           ca},
      {"the journey's template, filled",
       "client\ndev tun\nproto udp\nremote 10.99.0.2 1194\nnobind\nping 2\nping-exit 8\n"
       "remote-cert-tls server\nauth-user-pass\nverb 3\nconnect-retry 1\n" +
           ca},
      {"TLS auth key, CBC cipher, fixed link sizes",
       "client\ndev tun\nproto udp\nremote 203.0.113.7 1194\nremote-random\nresolv-retry infinite\nnobind\n"
       "tun-mtu 1500\ntun-mtu-extra 32\nmssfix 1450\npersist-key\npersist-tun\nping 15\nping-restart 0\n"
       "ping-timer-rem\nreneg-sec 0\ncomp-lzo no\nverify-x509-name CN=vpn.example.com\n"
       "remote-cert-tls server\nauth-user-pass\nverb 3\npull\nfast-io\ncipher AES-256-CBC\nauth SHA512\n"
       "verify-hash 00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33 SHA1\n" +
           ca +
           "key-direction 1\n<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\nBBBB\n"
           "-----END OpenVPN Static key V1-----\n</tls-auth>\n"},
      {"TLS crypt, AEAD ciphers, a revocation list, Windows-only lines ignored",
       "client\ndev tun\ndev-type tun\nproto tcp-client\nremote vpn.example.com 443\nport 443\nnobind\n"
       "remote-cert-tls server\nremote-cert-ku a0 88\nremote-cert-eku \"TLS Web Server Authentication\"\n"
       "verify-x509-name vpn.example.com name\ntls-client\ntls-version-min 1.2\ntls-version-max 1.3\n"
       "tls-cipher TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384\ntls-ciphersuites TLS_AES_256_GCM_SHA384\n"
       "tls-groups X25519:prime256v1\ntls-cert-profile preferred\n"
       "data-ciphers AES-256-GCM:CHACHA20-POLY1305\ndata-ciphers-fallback AES-256-CBC\n"
       "ncp-ciphers AES-256-GCM\nauth SHA256\nallow-compression no\ncompress\ncomp-noadapt\n"
       "auth-user-pass\nauth-nocache\nauth-retry nointeract\nexplicit-exit-notify 2\n"
       "ignore-unknown-option block-outside-dns\nblock-outside-dns\nroute-method exe\nroute-delay 2\n"
       "setenv CLIENT_CERT 0\nsetenv FORWARD_COMPATIBLE 1\nscript-security 1\ndisable-occ\ntun-ipv6\n"
       "sndbuf 524288\nrcvbuf 524288\nmute 20\nmute-replay-warnings\nverb 4\n" +
           ca +
           "<crl-verify>\n-----BEGIN X509 CRL-----\nCCCC\n-----END X509 CRL-----\n</crl-verify>\n"
           "<tls-crypt>\n-----BEGIN OpenVPN Static key V1-----\nDDDD\n-----END OpenVPN Static key V1-----\n"
           "</tls-crypt>\n"},
      {"routes, DNS settings, what the server may push, timers",
       "client\ndev tun\ntopology subnet\nremote 203.0.113.7 1194 udp\nremote 203.0.113.8 1194 udp\n"
       "remote-random-hostname\nserver-poll-timeout 10\nconnect-timeout 10\nconnect-retry 2 30\n"
       "connect-retry-max 3\nresolv-retry 30\nfloat\nbind\nlport 0\nrport 1194\nkeepalive 10 60\n"
       "hand-window 60\ntran-window 3600\ntls-timeout 2\nreneg-bytes 0\nreneg-pkts 0\nreplay-window 64 15\n"
       "tls-exit\nredirect-gateway def1 bypass-dhcp\nroute 10.0.0.0 255.0.0.0 vpn_gateway 5\n"
       "route-ipv6 2001:db8::/32\nroute-gateway dhcp\nroute-ipv6-gateway 2001:db8::1\nroute-metric 5\n"
       "route-nopull\npull-filter ignore \"route-ipv6\"\ndhcp-option DNS 10.8.0.1\n"
       "dhcp-option DOMAIN example.com\nblock-ipv6\npersist-remote-ip\npersist-local-ip\nlink-mtu 1500\n"
       "fragment 1300\nmtu-disc yes\nauth-user-pass\n" +
           ca +
           "<cert>\n-----BEGIN CERTIFICATE-----\nEEEE\n-----END CERTIFICATE-----\n</cert>\n"
           "<key>\n-----BEGIN PRIVATE KEY-----\nFFFF\n-----END PRIVATE KEY-----\n</key>\n"
           "<extra-certs>\n-----BEGIN CERTIFICATE-----\nGGGG\n-----END CERTIFICATE-----\n</extra-certs>\n"},
      {"connection blocks, proxies with inline credentials",
       "client\ndev tun\nnobind\n<connection>\nremote 203.0.113.7 1194 udp\nexplicit-exit-notify\n"
       "</connection>\n<connection>\nremote 203.0.113.7 443 tcp-client\nhttp-proxy 192.0.2.8 8080 auto\n"
       "http-proxy-option VERSION 1.1\nhttp-proxy-option AGENT velk\nconnect-timeout 5\n</connection>\n"
       "<connection>\nremote 203.0.113.7 443 tcp-client\nsocks-proxy 192.0.2.9 1080\nkey-direction 1\n"
       "</connection>\nremote-cert-tls server\nauth-user-pass\n" +
           ca + "<http-proxy-user-pass>\nproxyuser\nproxypass\n</http-proxy-user-pass>\n"},
      {"PKCS#12, TLS crypt v2, the server's fingerprints",
       "--client\n--dev tun\nremote 203.0.113.7 1194\n<peer-fingerprint>\n"
       "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff\n"
       "</peer-fingerprint>\n<pkcs12>\nHHHH\n</pkcs12>\n"
       "<tls-crypt-v2>\n-----BEGIN OpenVPN tls-crypt-v2 client key-----\nIIII\n"
       "-----END OpenVPN tls-crypt-v2 client key-----\n</tls-crypt-v2>\n"},
  };
}

} // namespace velk_test::openvpn_profiles
