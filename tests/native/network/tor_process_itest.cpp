// The tor supervisor against Debian's tor, offline (DisableNetwork): the private directory,
// SAFECOOKIE and ownership on a real control socket, tor's own text for a configuration it
// refuses, a tor that is not installed, the abort sequence on stop and on destruction, tor
// vanishing under us, and the onion service added with our key blob, which tor answers with
// our address and keeps nowhere on disk.
#include "native/network/tor_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "native/async/runtime.hpp"
#include "native/encoding/base64.hpp"
#include "native/network/author_onion_service.hpp"
#include "native/network/onion_identity.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::network {
namespace {

namespace fs = std::filesystem;

class TorProcessTest : public ::testing::Test {
 protected:
  TorProcessOptions options(std::string extra = "DisableNetwork 1\n") const {
    TorProcessOptions o;
    o.state_dir = dir_.path() / "tor-state";
    o.cache_dir = dir_.path() / "tor-cache";
    o.runtime_dir = dir_.path();
    o.extra_torrc = std::move(extra);
    return o;
  }
  Result<std::unique_ptr<TorProcess>> start(TorProcessOptions o) {
    return testing::run_sync(runtime_, TorProcess::start(runtime_.executor(), std::move(o)));
  }

  testing::TempDir dir_;
  async::Runtime runtime_;
};

bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(TorProcessTest, StartsOwnedTorInAPrivateDirectoryAndStopLeavesNothing) {
  auto o = options();
  o.socks = true;
  auto tor = start(std::move(o));
  ASSERT_TRUE(tor.has_value()) << tor.error().display();
  const fs::path directory = (*tor)->directory();
  EXPECT_EQ(directory.parent_path(), dir_.path());
  struct stat info {};
  ASSERT_EQ(::stat(directory.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto version = testing::run_sync(runtime_, (*tor)->control().command("GETINFO version"));
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(version->value("version").has_value());
  // Ownership was taken; the configured owner pid was reset once it was.
  auto owner = testing::run_sync(runtime_, (*tor)->control().command("GETCONF __OwningControllerProcess"));
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->lines.front().text, "__OwningControllerProcess");

  const int pid = (*tor)->pid();
  testing::run_sync(runtime_, (*tor)->stop());
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(directory));
  EXPECT_TRUE(fs::exists(dir_.path() / "tor-state"));  // the caller's state stays
}

TEST_F(TorProcessTest, DestroyingWithoutStopStillEndsAndReapsTor) {
  auto tor = start(options());
  ASSERT_TRUE(tor.has_value()) << tor.error().display();
  const int pid = (*tor)->pid();
  const fs::path directory = (*tor)->directory();
  tor->reset();
  EXPECT_TRUE(process_gone(pid));
  EXPECT_FALSE(fs::exists(directory));
}

TEST_F(TorProcessTest, ARefusedConfigurationGivesTorsText) {
  auto tor = start(options("NoSuchOption 1\n"));
  ASSERT_FALSE(tor.has_value());
  EXPECT_NE(tor.error().message().find("NoSuchOption"), std::string::npos) << tor.error().message();
  // Nothing of the failed start remains.
  const auto left = std::ranges::count_if(fs::directory_iterator(dir_.path()), [](const fs::directory_entry& e) {
    return e.path().filename().string().starts_with("ruded-tor-");
  });
  EXPECT_EQ(left, 0);
}

// No program where tor should be: the text says tor is not installed, and nothing is left.
TEST_F(TorProcessTest, AMissingTorProgramSaysTorIsNotInstalled) {
  auto o = options();
  o.program = dir_.path() / "bin" / "tor";
  EXPECT_FALSE(tor_program_present(o.program));
  EXPECT_TRUE(tor_program_present(std::string(kTorProgram)));
  auto tor = start(std::move(o));
  ASSERT_FALSE(tor.has_value());
  EXPECT_EQ(tor.error().display(), "network error: tor is not installed (no program at " +
                                       (dir_.path() / "bin" / "tor").string() + ")");
  const auto left = std::ranges::count_if(fs::directory_iterator(dir_.path()), [](const fs::directory_entry& e) {
    return e.path().filename().string().starts_with("ruded-tor-");
  });
  EXPECT_EQ(left, 0);
}

TEST_F(TorProcessTest, TorVanishingEndsTheControlConnection) {
  auto tor = start(options());
  ASSERT_TRUE(tor.has_value()) << tor.error().display();
  ::kill((*tor)->pid(), SIGKILL);
  auto event = testing::run_sync(runtime_, (*tor)->control().next_event());
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error().message(), kTorControlClosedText);
  for (int i = 0; i < 500 && !(*tor)->exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE((*tor)->exited());
  testing::run_sync(runtime_, (*tor)->stop());
}

TEST_F(TorProcessTest, TheOnionServiceCarriesOurAddressAndTorKeepsNoKey) {
  auto tor = start(options());
  ASSERT_TRUE(tor.has_value()) << tor.error().display();
  std::array<std::uint8_t, 32> root{};
  root.fill(0x33);
  auto seed = derive_onion_service_identity(crypto::SecretKey32(root).view());
  ASSERT_TRUE(seed);
  const fs::path socket = dir_.path() / "http.sock";
  auto address = testing::run_sync(runtime_, add_author_onion((*tor)->control(), *seed, socket));
  ASSERT_TRUE(address.has_value()) << address.error().display();
  EXPECT_EQ(*address, onion_service_address(seed->view()));
  // A path tor would split is refused before anything is sent.
  auto spaced = testing::run_sync(runtime_, add_author_onion((*tor)->control(), *seed, dir_.path() / "a b.sock"));
  ASSERT_FALSE(spaced.has_value());

  const std::string log = (*tor)->log_tail();
  testing::run_sync(runtime_, (*tor)->stop());
  const crypto::SecureString blob = onion_service_key_blob(seed->view());
  const Bytes expanded = *encoding::base64_decode(blob.view());
  const std::array<Bytes, 3> secrets{Bytes(seed->view().begin(), seed->view().end()), expanded, to_bytes(blob.view())};
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    const std::string contents = testing::read_file(entry.path());
    for (const Bytes& secret : secrets) {
      EXPECT_EQ(std::search(contents.begin(), contents.end(), secret.begin(), secret.end()), contents.end())
          << entry.path();
    }
  }
  EXPECT_EQ(log.find(std::string(blob.view())), std::string::npos);
}

}  // namespace
}  // namespace ruded::network
