#pragma once
// A throw-away certificate authority and a certificate it signs for one
// host name, made by the openssl tool in a folder: ca.pem (what a client
// trusts, through SSL_CERT_FILE), leaf.pem and leaf.key (what a test server
// presents).

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tavix_test/child_process.hpp"

namespace tavix::test {

// True when openssl made all of them in `dir`; `authority` names the CA.
inline bool make_test_certificates(const std::filesystem::path& dir, const std::string& host,
                                   const std::string& authority = "tavix-test-ca") {
  if (!(std::ofstream(dir / "ext.cnf") << "subjectAltName=DNS:" << host << "\n")) return false;
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
       "-subj", "/CN=" + authority},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "leaf.key", "-out", "leaf.csr", "-subj",
       "/CN=" + host},
      {"openssl", "x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
       "leaf.pem", "-days", "2", "-extfile", "ext.cnf"},
  };
  for (const auto& step : steps) {
    ChildOptions options;
    options.dir = dir;
    if (!run_program(step, std::chrono::seconds(60), std::move(options)).ok()) return false;
  }
  return true;
}

}  // namespace tavix::test
