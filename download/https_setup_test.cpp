/*
 * Checks the search for certificate authorities against small file trees built in a temporary
 * folder, so the machine's own /etc plays no part. Each case builds a root with makeRoot, passes
 * it to findTrustStore together with the values of the two variables as plain arguments, and
 * compares both halves of the result. The files' content is not read by the search, which looks at
 * file types and names alone. The last test fixes the exact wording of the failure message.
 */
#include "download/https_setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace prebake {
namespace {

namespace fs = std::filesystem;

class TrustStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "trust-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer, and
    // tmpl holds the real folder name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw when the removal fails, so clean-up cannot
    // turn a passed test into a failed one.
    fs::remove_all(top_, ec);
  }

  // A root of its own below the test's folder, with a file at each path.
  std::string makeRoot(const std::string& name,
                       std::initializer_list<std::string_view> files) {
    const std::string root = top_ + "/" + name;
    fs::create_directories(root);
    for (const std::string_view path : files) {
      // The listed paths start with a slash, so they are joined as strings; the path operator /
      // would drop root and point at the machine's own file.
      const fs::path file = root + std::string(path);
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "-----BEGIN CERTIFICATE-----\n";
    }
    return root;
  }

  std::string top_;
};

TEST_F(TrustStoreTest, FindsTheFirstUsualBundleOfARoot) {
  const auto bundles = caBundlePaths();
  ASSERT_EQ(bundles.size(), 5u);
  // Each root has its bundle at one of the places; the first also has the
  // later ones, which the first found hides.
  for (size_t i = 0; i < bundles.size(); ++i) {
    SCOPED_TRACE(bundles[i]);
    std::initializer_list<std::string_view> only = {bundles[i]};
    const std::string root =
        i == 0 ? makeRoot("all", {bundles[0], bundles[3], bundles[4]})
               : makeRoot("root" + std::to_string(i), only);
    // Null and the empty string both count as unset, so one call covers both forms.
    const TrustStore store = findTrustStore(nullptr, "", root);
    EXPECT_EQ(store.file, root + std::string(bundles[i]));
    // The first root does have /etc/ssl/certs, but ca-certificates.crt is not a hashed name, so
    // the directory is not taken.
    EXPECT_EQ(store.dir, "");
  }
}

TEST_F(TrustStoreTest, HashedDirectoryAndVariables) {
  struct Case {
    const char* label;
    std::initializer_list<std::string_view> files;
    const char* certFile;
    const char* certDir;
    std::string wantFile;  // Below the root unless it starts with "=".
    std::string wantDir;
  };
  const Case cases[] = {
      {"nothing", {}, nullptr, nullptr, "", ""},
      {"a directory, no hashes", {"/etc/ssl/certs/README"}, nullptr, nullptr,
       "", ""},
      {"hashes only", {"/etc/ssl/certs/9d04f354.0"}, nullptr, nullptr, "",
       "/etc/ssl/certs"},
      {"a bundle, a directory",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs/0a1b2c3d.1"},
       nullptr, "", "/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
      {"SSL_CERT_FILE wins", {"/etc/ssl/cert.pem"}, "/proxy-ca.pem", nullptr,
       "=/proxy-ca.pem", ""},
      {"SSL_CERT_DIR wins", {"/etc/ssl/certs/9d04f354.0"}, nullptr, "/mine",
       "", "=/mine"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A numbered root for each case keeps one case's files out of the next one's search.
    const std::string root = makeRoot("case" + std::to_string(n++), c.files);
    // Turns "=/mine" into "/mine" and "/etc/ssl/certs" into root plus that path, because values
    // from the variables are taken as given, without the root.
    auto expected = [&root](const std::string& want) {
      if (want.empty()) return want;
      return want[0] == '=' ? want.substr(1) : root + want;
    };
    const TrustStore store = findTrustStore(c.certFile, c.certDir, root);
    EXPECT_EQ(store.file, expected(c.wantFile));
    EXPECT_EQ(store.dir, expected(c.wantDir));
    EXPECT_EQ(store.empty(), c.wantFile.empty() && c.wantDir.empty());
  }
}

TEST(TrustStoreCause, NamesEveryPlaceLookedIn) {
  EXPECT_EQ(noTrustStoreCause(),
            "No certificate authorities found (looked in "
            "/etc/ssl/certs/ca-certificates.crt, "
            "/etc/pki/tls/certs/ca-bundle.crt, "
            "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, "
            "/etc/ssl/ca-bundle.pem, /etc/ssl/cert.pem, /etc/ssl/certs): "
            "install ca-certificates in the image or set SSL_CERT_FILE");
}

}  // namespace
}  // namespace prebake
