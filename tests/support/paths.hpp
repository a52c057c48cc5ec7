// Where the tests find their peers, tools and fixtures: the checkout's tests/ directory, the
// checkout itself and the build directory. Only paths.cpp is compiled with these paths, so no
// other test source's compile line names the checkout, and a compiler cache filled in one
// clone serves another.
#pragma once

#include <string>

namespace ruded::testing {

const std::string& test_dir();
const std::string& source_dir();
const std::string& binary_dir();

}  // namespace ruded::testing
