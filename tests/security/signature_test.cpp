// Signed files: trailer format, trust store, tampering, loading and running.
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/os/text.h"
#include "platform/security/security.h"
#include "platform/security/signature.h"
#include "security_test_util.h"
#include "support/temp_root.h"

namespace ts = tarn::security;
using tarn::test::ReadBytes;
using tarn::test::TempRoot;
using tarn::test::WriteBytes;

namespace {

std::wstring W(const std::string& s) { return tarn::os::Utf8ToWide(s); }

class SignatureTest : public ::testing::Test {
 protected:
  TempRoot root;
  ts::SigningKey maker = tarn::test::NewKey();
  ts::SigningKey platform = tarn::test::NewKey();
  ts::SigningKey stranger = tarn::test::NewKey();

  void SetUp() override {
    tarn::test::TrustKey(maker, ts::KeyKind::kMaker, "maker");
    tarn::test::TrustKey(platform, ts::KeyKind::kPlatform, "platform");
  }

  std::string SignedFile(const std::string& name, const std::string& payload, const ts::SigningKey& key) {
    std::string path = root.At(name);
    WriteBytes(path, payload);
    std::string error;
    EXPECT_TRUE(ts::SignFile(path, key, &error)) << error;
    return path;
  }
};

TEST_F(SignatureTest, TrailerHasTheAgreedLayout) {
  const std::string payload = "some payload bytes";
  std::string path = SignedFile("f.bin", payload, maker);
  std::string bytes = ReadBytes(path);
  ASSERT_EQ(bytes.size(), payload.size() + 112);
  EXPECT_EQ(bytes.substr(0, payload.size()), payload);
  ts::PublicKey pub = maker.Public();
  EXPECT_EQ(bytes.substr(payload.size(), 32), std::string(pub.begin(), pub.end()));
  EXPECT_EQ(bytes.substr(bytes.size() - 16), "~TarnCoreSigned~");

  // The signature is Ed25519 over SHA-256(payload), checked here with OpenSSL directly.
  unsigned char digest[32];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(payload.data(), payload.size(), digest, &len, EVP_sha256(), nullptr), 1);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(bytes.data()) + payload.size() + 32, 64,
                             digest, len),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);

  EXPECT_EQ(CalcFileThumb(W(path)), ts::Fingerprint(pub));
  EXPECT_EQ(ts::Fingerprint(pub).size(), 64u);
  EXPECT_EQ(ts::Fingerprint(pub).find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST_F(SignatureTest, MakerAndPlatformKeysAreTrustedForDifferentChecks) {
  std::string byMaker = SignedFile("maker.bin", "payload", maker);
  std::string byPlatform = SignedFile("platform.bin", "payload", platform);
  std::string byStranger = SignedFile("stranger.bin", "payload", stranger);

  EXPECT_TRUE(VerifyEmbeddedSignature(byMaker.c_str()));
  EXPECT_TRUE(VerifyVantrelDigitalSignature(W(byMaker)));
  EXPECT_TRUE(VerifyEmbeddedSignature(byPlatform.c_str()));
  EXPECT_FALSE(VerifyVantrelDigitalSignature(W(byPlatform)));
  EXPECT_FALSE(VerifyEmbeddedSignature(byStranger.c_str()));
  EXPECT_FALSE(VerifyVantrelDigitalSignature(W(byStranger)));
  EXPECT_EQ(ts::VerifyFile(byStranger, ts::Trust::kPlatformOrMaker).status, ts::Status::kUntrusted);
  // A fingerprint names a signer whether or not the machine trusts it.
  EXPECT_EQ(CalcFileThumb(W(byStranger)), ts::Fingerprint(stranger.Public()));
}

TEST_F(SignatureTest, TrustStoreFollowsTheMachineRoot) {
  std::string path = SignedFile("f.bin", "payload", maker);
  ASSERT_TRUE(VerifyEmbeddedSignature(path.c_str()));
  TempRoot other;  // a machine that trusts nothing
  EXPECT_FALSE(VerifyEmbeddedSignature(path.c_str()));
}

TEST_F(SignatureTest, AnyChangedByteBreaksTheSignature) {
  const std::string payload(3000, 'x');
  std::string path = SignedFile("f.bin", payload, maker);
  const std::string good = ReadBytes(path);
  // First, middle and last payload byte, a key byte, a signature byte.
  for (std::size_t pos : {std::size_t{0}, payload.size() / 2, payload.size() - 1, payload.size() + 5,
                          payload.size() + 32 + 10}) {
    std::string bad = good;
    bad[pos] ^= 0x01;
    WriteBytes(path, bad);
    EXPECT_FALSE(VerifyEmbeddedSignature(path.c_str())) << "flipped byte " << pos;
    EXPECT_EQ(CalcFileThumb(W(path)), "") << "flipped byte " << pos;
  }
  std::string bad = good;
  bad[payload.size() / 2] ^= 0x01;
  WriteBytes(path, bad);
  EXPECT_EQ(ts::InspectFile(path).status, ts::Status::kBadSignature);
}

TEST_F(SignatureTest, PayloadsOfAnySizeRoundTrip) {
  // Sizes around the reader's 64 KiB chunks, so the trailer straddles a chunk edge.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{65536 - 112},
                           std::size_t{65536 - 50}, std::size_t{65536}, std::size_t{131072 + 3}}) {
    std::string payload(size, '\0');
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7 + 3);
    std::string path = SignedFile("f.bin", payload, maker);
    ts::Inspection r = ts::VerifyFile(path, ts::Trust::kMakerOnly);
    EXPECT_EQ(r.status, ts::Status::kValid) << size;
    EXPECT_EQ(r.payloadSize, size);
    if (size == 0) continue;
    std::string bad = ReadBytes(path);
    bad[size - 1] ^= 0x40;
    WriteBytes(path, bad);
    EXPECT_EQ(ts::InspectFile(path).status, ts::Status::kBadSignature) << size;
  }
}

TEST_F(SignatureTest, TruncatedAndDoubledTrailersFail) {
  const std::string payload(500, 'p');
  std::string path = SignedFile("f.bin", payload, maker);
  const std::string good = ReadBytes(path);

  WriteBytes(path, good.substr(0, good.size() - 1));  // magic cut short
  EXPECT_FALSE(VerifyEmbeddedSignature(path.c_str()));
  WriteBytes(path, good.substr(0, good.size() - 20 - 16) + "~TarnCoreSigned~");  // part of the signature gone
  EXPECT_FALSE(VerifyEmbeddedSignature(path.c_str()));
  WriteBytes(path, good.substr(good.size() - 60));  // shorter than a trailer, still ends in the magic
  EXPECT_EQ(ts::InspectFile(path).status, ts::Status::kTruncated);
  EXPECT_FALSE(VerifyEmbeddedSignature(path.c_str()));

  WriteBytes(path, good + good.substr(payload.size()));  // the trailer twice
  EXPECT_FALSE(VerifyEmbeddedSignature(path.c_str()));

  // A second trailer whose signature is right for everything before it (what
  // a signer that appends without stripping would make) is refused all the same.
  unsigned char digest[32];
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(good.data(), good.size(), digest, &len, EVP_sha256(), nullptr), 1);
  auto sig = maker.Sign(digest, len);
  ASSERT_TRUE(sig);
  ts::PublicKey pub = maker.Public();
  std::string doubled = good + std::string(pub.begin(), pub.end()) + std::string(sig->begin(), sig->end()) +
                        "~TarnCoreSigned~";
  WriteBytes(path, doubled);
  EXPECT_EQ(ts::InspectFile(path).status, ts::Status::kTruncated);
  EXPECT_FALSE(VerifyEmbeddedSignature(path.c_str()));
  EXPECT_EQ(CalcFileThumb(W(path)), "");

  // Signing such a file again replaces both trailers with one.
  ASSERT_TRUE(ts::SignFile(path, platform));
  EXPECT_EQ(ReadBytes(path).size(), payload.size() + 112);
  EXPECT_EQ(ts::ReadSignerKey(path), platform.Public());
  EXPECT_FALSE(VerifyVantrelDigitalSignature(W(path)));
}

TEST_F(SignatureTest, SigningRefusesATruncatedTrailerAndKeepsTheFile) {
  std::string path = root.At("short.bin");
  WriteBytes(path, "abc~TarnCoreSigned~");
  std::string error;
  EXPECT_FALSE(ts::SignFile(path, maker, &error));
  EXPECT_NE(error.find("truncated"), std::string::npos) << error;
  EXPECT_EQ(ReadBytes(path), "abc~TarnCoreSigned~");
}

TEST_F(SignatureTest, BadInputsFailPlainly) {
  root.MakeDir("a-directory");
  WriteBytes(root.At("empty"), "");
  WriteBytes(root.At("short"), "~TarnCoreSigned");
  ASSERT_EQ(::mkfifo(root.At("fifo").c_str(), 0600), 0);
  for (const char* name : {"a-directory", "empty", "short", "fifo", "missing"}) {
    std::string path = root.At(name);
    EXPECT_FALSE(VerifyEmbeddedSignature(path.c_str())) << name;
    EXPECT_FALSE(VerifyVantrelDigitalSignature(W(path))) << name;
    EXPECT_EQ(CalcFileThumb(W(path)), "") << name;
    EXPECT_FALSE(ts::ReadSignerKey(path)) << name;
  }
  EXPECT_EQ(ts::InspectFile(root.At("a-directory")).status, ts::Status::kNotRegularFile);
  EXPECT_EQ(ts::InspectFile(root.At("missing")).status, ts::Status::kUnreadable);
  EXPECT_FALSE(VerifyEmbeddedSignature(nullptr));
  EXPECT_FALSE(VerifyEmbeddedSignature(""));
  EXPECT_EQ(ts::InspectFd(-1).status, ts::Status::kUnreadable);
  EXPECT_FALSE(ts::SignFile(root.At("a-directory"), maker));
  EXPECT_FALSE(ts::SignFile(root.At("missing"), maker));
}

TEST_F(SignatureTest, VerifyingAnOpenFileReadsOnlyThroughItAndLeavesItsOffset) {
  std::string path = SignedFile("f.bin", std::string(200000, 'q'), maker);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 17, SEEK_SET), 17);
  // The path now names another file; the descriptor still holds the signed one.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  WriteBytes(path, "an impostor");
  EXPECT_EQ(ts::VerifyFd(fd, ts::Trust::kMakerOnly).status, ts::Status::kValid);
  EXPECT_EQ(ts::InspectFd(fd).payloadSize, 200000u);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 17);
  EXPECT_FALSE(VerifyEmbeddedSignature(path.c_str()));
  ::close(fd);
}

TEST_F(SignatureTest, TrustStoreReadsOnlyWellFormedPubFiles) {
  TempRoot fresh;
  ts::PublicKey a = tarn::test::NewKey().Public(), b = tarn::test::NewKey().Public(),
                c = tarn::test::NewKey().Public(), d = tarn::test::NewKey().Public();
  std::string upper = ts::KeyToHex(c);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  fresh.WriteFile("etc/tarncore/trusted-keys/a.pub", ts::KeyToHex(a) + "\n");
  fresh.WriteFile("etc/tarncore/trusted-keys/b.pub", "  " + ts::KeyToHex(b) + " \r\n\n");
  fresh.WriteFile("etc/tarncore/trusted-keys/maker/c.pub", upper);
  fresh.WriteFile("etc/tarncore/trusted-keys/d.key", ts::KeyToHex(d) + "\n");                 // not .pub
  fresh.WriteFile("etc/tarncore/trusted-keys/short.pub", ts::KeyToHex(d).substr(1) + "\n");   // 63 digits
  fresh.WriteFile("etc/tarncore/trusted-keys/long.pub", ts::KeyToHex(d) + "00\n");            // 66 digits
  fresh.WriteFile("etc/tarncore/trusted-keys/two.pub", ts::KeyToHex(d) + "\n" + ts::KeyToHex(a) + "\n");
  fresh.WriteFile("etc/tarncore/trusted-keys/nothex.pub", std::string(64, 'g'));
  fresh.MakeDir("etc/tarncore/trusted-keys/dir.pub");

  ts::TrustStore store = ts::TrustStore::Load();
  EXPECT_EQ(store.platform, (std::vector<ts::PublicKey>{a, b}));
  EXPECT_EQ(store.maker, (std::vector<ts::PublicKey>{c}));
  EXPECT_TRUE(store.Trusts(a, ts::Trust::kPlatformOrMaker));
  EXPECT_FALSE(store.Trusts(a, ts::Trust::kMakerOnly));
  EXPECT_TRUE(store.Trusts(c, ts::Trust::kMakerOnly));
  EXPECT_FALSE(store.Trusts(d, ts::Trust::kPlatformOrMaker));
}

TEST_F(SignatureTest, SignedProgramStillRuns) {
  std::string copy = root.At("helper");
  tarn::test::CopyExecutable(TARN_SECURITY_HELPER, copy);
  ASSERT_TRUE(ts::SignFile(copy, maker));
  EXPECT_TRUE(VerifyEmbeddedSignature(copy.c_str()));
  EXPECT_EQ(tarn::test::RunProgram(copy, {"exit", "7"}).exitCode, 7);
  // Signing kept the file's mode.
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SignatureTest, SignedLibraryLoadsFromTheVerifiedFile) {
  std::string lib = root.At("libhelper.so");
  tarn::test::CopyExecutable(TARN_SECURITY_HELPER_LIB, lib);
  ASSERT_TRUE(ts::SignFile(lib, maker));

  ts::Status status = ts::Status::kUnreadable;
  int fd = ts::OpenVerified(lib, ts::Trust::kMakerOnly, &status);
  ASSERT_GE(fd, 0) << ts::StatusText(status);
  void* handle = ::dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto answer = reinterpret_cast<int (*)()>(::dlsym(handle, "tarn_security_test_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_TRUE(ts::MappedFromFile(reinterpret_cast<void*>(answer), fd));

  // Another file, or an address outside the library, does not match.
  int other = ::open(TARN_SECURITY_HELPER, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_FALSE(ts::MappedFromFile(reinterpret_cast<void*>(answer), other));
  int local = 0;
  EXPECT_FALSE(ts::MappedFromFile(&local, fd));
  ::close(other);
  ::dlclose(handle);
  ::close(fd);

  EXPECT_EQ(ts::OpenVerified(lib, ts::Trust::kPlatformOrMaker, nullptr) >= 0, true);
  WriteBytes(lib, ReadBytes(TARN_SECURITY_HELPER_LIB));
  EXPECT_EQ(ts::OpenVerified(lib, ts::Trust::kPlatformOrMaker, &status), -1);
  EXPECT_EQ(status, ts::Status::kUnsigned);
}

TEST_F(SignatureTest, KeysSurviveSavingAndLoading) {
  std::string pem = root.At("k.pem");
  ASSERT_TRUE(maker.SavePem(pem));
  struct stat st {};
  ASSERT_EQ(::stat(pem.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = ts::SigningKey::Load(pem);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Public(), maker.Public());

  std::string error;
  WriteBytes(root.At("junk.pem"), "-----BEGIN PRIVATE KEY-----\nnonsense\n-----END PRIVATE KEY-----\n");
  EXPECT_FALSE(ts::SigningKey::Load(root.At("junk.pem"), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(ts::SigningKey::Load(root.At("missing.pem")));

  auto roundTrip = ts::KeyFromHex(ts::KeyToHex(maker.Public()));
  ASSERT_TRUE(roundTrip);
  EXPECT_EQ(*roundTrip, maker.Public());
}

struct FakeChecker : ts::FileSignatureChecker {
  bool VerifyEmbedded(const std::string& path) override { return path == "yes"; }
  bool VerifyMaker(const std::string&) override { return true; }
  std::string Thumb(const std::string& path) override { return "THUMB:" + path; }
};

TEST(SignatureReplacement, FreeFunctionsGoThroughTheInstalledChecker) {
  FakeChecker fake;
  ts::FileSignatureChecker::SetInstanceForTesting(&fake);
  EXPECT_TRUE(VerifyEmbeddedSignature("yes"));
  EXPECT_FALSE(VerifyEmbeddedSignature("no"));
  EXPECT_TRUE(VerifyVantrelDigitalSignature(L"/nowhere"));
  EXPECT_EQ(CalcFileThumb(L"/p"), "THUMB:/p");
  ts::FileSignatureChecker::SetInstanceForTesting(nullptr);
  EXPECT_FALSE(VerifyVantrelDigitalSignature(L"/nowhere"));
  EXPECT_EQ(CalcFileThumb(L"/p"), "");
}

}  // namespace
