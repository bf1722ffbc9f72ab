#include "support/test_paths.h"

// tests/CMakeLists.txt defines these for this file alone.
namespace tessel::testbed {

const char* test_binary_dir() { return TESSEL_TEST_BINARY_DIR; }
const char* fixture_binary() { return TESSEL_TEST_FIXTURE_BINARY; }
const char* starter_binary() { return TESSEL_TEST_STARTER_BINARY; }
const char* source_dir() { return TESSEL_TEST_SOURCE_DIR; }

}  // namespace tessel::testbed
