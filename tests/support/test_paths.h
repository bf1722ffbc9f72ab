// Where the build put the programs the tests run. The paths are compiled into
// one source file only (test_paths.cpp), so no other test file's command line
// names the build folder and a clone at another path still finds their
// objects in the compiler cache.
#pragma once

namespace tessel::testbed {

// The build folder (the one that holds CMakeCache.txt and the tessel program).
const char* test_binary_dir();
// The fixture program: the host with the synthetic game registered.
const char* fixture_binary();
// The package's starter program.
const char* starter_binary();
// The source folder of this build (the clone: its README, its scripts).
const char* source_dir();

}  // namespace tessel::testbed

// The fixture program's path, as the tests that run it have always named it
// (a benchmark may still define it on its own command line).
#ifndef TESSEL_FIXTURE_BINARY
#define TESSEL_FIXTURE_BINARY (::tessel::testbed::fixture_binary())
#endif
