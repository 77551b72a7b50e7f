// Lays out a metadata directory the way the server's start takes it as made: the identity files,
// every hash directory of the five trees, empty session images and the needs-resync state "not
// required" (a fresh file system that stopped cleanly), and, for a member of a mirror group, the
// group's mirrored root. The "format" file is written last, after everything else is on disk, so
// a layout cut short is never taken for a made one. A directory that holds anything (but an
// empty lost+found) is refused: laying out over data would hide it.
#pragma once

#include <cstdint>
#include <string>

class MetaDirFormat {
 public:
  // What the server's start reads from a laid-out directory.
  static constexpr int kFormatVersion = 4;
  static constexpr int kHashDirs = 128;
  static constexpr const char* kNodeIdFile = "nodeid";
  static constexpr uint32_t kMaxNodeId = 0xFFFF;

  struct Options {
    // 0: no "nodeid" file; the server then reserves an id at the management node.
    uint32_t node_id = 0;
    // A member of a mirror group whose mirrored root this directory holds (as a file system made
    // mirrored leaves it on both members).
    bool mirrored = false;
    uint32_t mirror_group = 1;
  };

  // Lays out dir (made when missing); an error text naming what failed, or empty. Changes
  // nothing in a directory it refuses. Changes the working directory for a moment (the trees'
  // writer takes paths relative to the metadata directory): not for a process with other threads
  // that use relative paths.
  static std::string Format(const std::string& dir, const Options& options);

  // The first entry of dir that makes it hold data (lost+found counts when it is not empty), or
  // empty when dir is missing or empty; *err gets a text when dir cannot be read.
  static std::string FirstEntry(const std::string& dir, std::string* err);
};
