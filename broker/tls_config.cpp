#include "broker/tls_config.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/json/settings.h"

namespace zubrik::broker {

namespace {

Result<std::shared_ptr<net::TlsConfig>> loadX509KeyPair(const std::string& certFile,
                                                        const std::string& keyFile) {
  auto [certPem, certErr] = json::ReadSettingsFile(certFile);
  if (certErr) return {nullptr, certErr};
  auto [keyPem, keyErr] = json::ReadSettingsFile(keyFile);
  if (keyErr) return {nullptr, keyErr};
  return net::TlsConfig::NewServer(certPem, keyPem);
}

}  // namespace

Result<net::TlsConfigPtr> NewTLSConfig(TLSInfo tlsInfo) {
  auto [config, err] = loadX509KeyPair(tlsInfo.CertFile, tlsInfo.KeyFile);
  if (err) return {nullptr, Error("error parsing X509 certificate/key pair: " + err.text())};
  config->SetMinVersion(net::TlsVersion::Tls1_2);
  if (tlsInfo.Verify) config->RequireAndVerifyClientCert();
  if (tlsInfo.CaFile.empty()) return {std::move(config), {}};

  auto [caPem, caErr] = json::ReadSettingsFile(tlsInfo.CaFile);
  if (caErr) return {nullptr, caErr};
  if (config->SetClientCAs(caPem) == 0) {
    return {nullptr, Error("failed to parse root ca certificate")};
  }
  return {std::move(config), {}};
}

}  // namespace zubrik::broker
