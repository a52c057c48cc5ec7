/*
 * Isolates a test by creating a uniquely named directory, pointing two environment variables into
 * it, and undoing both at the end. SetUp saves the old values that TearDown puts back, so the two
 * must run as a pair. The environment belongs to the whole process, so fixtures must not overlap
 * in it.
 */
#include "support/sandbox.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace ruded::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ruded-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer; afterwards `pattern` holds
  // the real name.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away the owner's rights on the root, which would block removal. The
  // error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

namespace {
void save_env(const char* name, std::string& value, bool& had) {
  const char* current = std::getenv(name);
  // Keeps unset apart from empty: both save "", but only `had` == false makes restore_env unset
  // the name.
  had = current != nullptr;
  value = had ? current : "";
}
void restore_env(const char* name, const std::string& value, bool had) {
  if (had) {
    ::setenv(name, value.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}
}  // namespace

void SandboxedTest::SetUp() {
  std::filesystem::create_directories(home());
  std::filesystem::create_directories(data_home());
  save_env("HOME", saved_home_, had_home_);
  save_env("XDG_DATA_HOME", saved_data_home_, had_data_home_);
  ::setenv("HOME", home().c_str(), 1);
  ::setenv("XDG_DATA_HOME", data_home().c_str(), 1);
}

void SandboxedTest::TearDown() {
  restore_env("HOME", saved_home_, had_home_);
  restore_env("XDG_DATA_HOME", saved_data_home_, had_data_home_);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path.string());
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace ruded::testing
