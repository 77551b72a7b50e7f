// Where this build's programs and its checkout are, for the tests that start the programs or read
// the checkout's files. They live in one source that configuring writes (generated/BuildPaths.cpp
// in the build tree), not in compile definitions: a definition that names the tree differs
// between two clones, so every file it reaches would miss the compiler cache in a fresh clone.
#pragma once

namespace buildpaths {

extern const char* const kSourceDir;    // the checkout
extern const char* const kBinaryDir;    // the build tree
extern const char* const kCmakeCommand; // the cmake that configured it
extern const char* const kMdsBinary;
extern const char* const kFormatBinary;
extern const char* const kTestMgrBinary;
// Empty where they were not built (no libfuse3-dev).
extern const char* const kFuseTestBinary;
extern const char* const kTestFuseMountBinary;

}  // namespace buildpaths
