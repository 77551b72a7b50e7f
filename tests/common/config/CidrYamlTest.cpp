/*
 * Checks how AbstractConfig reads its two YAML inputs: the network planes through InitCidrInfo and
 * the general document through InitYamlCfgFile. Each test writes small files into a ScratchDir and
 * reads them with the static function, and several also go through LoadConfig to see that the
 * option leads to the same result. A file without planes is fine, while a malformed or absent one
 * must end in InvalidConfigException with the path in its message.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <mutex>

#include "common/config/AbstractConfig.h"
#include "common/toolkit/NamedException.h"
#include "tests/common/config/ConfigTestUtil.h"

namespace {

// The values go in unquoted, so the caller picks the YAML form: "''" becomes a quoted empty string
// and "~" a YAML null.
std::string Plane(const std::string& name, const std::string& v4, const std::string& v6) {
  return "  - net_name: " + name + "\n    cidr:\n      ipv4: " + v4 + "\n      ipv6: " + v6 + "\n";
}

TEST(NetPlaneFileTest, PlanesInFileOrder) {
  ScratchDir dir;
  std::string path = dir.Write("planes.yaml", "other: 1\nnet_configs:\n" + Plane("b", "10.0.0.0/8", "fd00::/8") +
                                                   Plane("a", "192.168.0.0/16", "''") +
                                                   Plane("b", "10.1.0.0/16", "~"));
  ICommonConfig::CidrInfo cidrs;
  std::string names;
  AbstractConfig::InitCidrInfo(path, cidrs, names);
  EXPECT_EQ(names, "b,a,b");
  ASSERT_EQ(cidrs.size(), 2u);
  EXPECT_EQ(cidrs["a"], std::make_pair(std::string("192.168.0.0/16"), std::string("")));
  // A YAML null is read as the text "null", unlike the quoted empty string above, which stays
  // empty.
  EXPECT_EQ(cidrs["b"], std::make_pair(std::string("10.1.0.0/16"), std::string("null")));

  auto config = LoadConfig(dir, {"cidr_priority_file=" + path});
  // Held shared while the plane fields of the loaded config are read.
  std::shared_lock lock(config->cidr_priority_lock);
  EXPECT_EQ(config->cidr_priority, "b,a,b");
  EXPECT_EQ(config->cidr_info.size(), 2u);
}

TEST(NetPlaneFileTest, NoPlanes) {
  ScratchDir dir;
  // An empty file, an absent key, a null, an empty sequence and a plain scalar all mean no planes
  // and raise nothing. A mapping under the same key does throw, as the next test shows.
  for (const char* content : {"", "other: 1\n", "net_configs:\n", "net_configs: []\n", "net_configs: plain\n"}) {
    ICommonConfig::CidrInfo cidrs;
    std::string names;
    AbstractConfig::InitCidrInfo(dir.Write("planes.yaml", content), cidrs, names);
    EXPECT_TRUE(cidrs.empty()) << content;
    EXPECT_EQ(names, "") << content;
  }
}

TEST(NetPlaneFileTest, MalformedFilesStopTheLoad) {
  ScratchDir dir;
  const std::vector<std::string> contents = {
      "net_configs:\n  - net_name: a\n    cidr:\n      ipv4: 10.0.0.0/8\n",       // no ipv6
      "net_configs:\n  - cidr:\n      ipv4: x\n      ipv6: y\n",                   // no name
      "net_configs:\n  - net_name: a\n",                                           // no cidr
      "net_configs:\n  - just-a-scalar\n",                                         // element not a mapping
      "net_configs:\n  a:\n    net_name: a\n",                                     // a mapping
      "net_configs:\n  - net_name: [a, b]\n    cidr: {ipv4: x, ipv6: y}\n",        // name is a sequence
      "just a scalar document\n",
      "net_configs: [unclosed\n",                                                  // syntax error
  };
  for (const std::string& content : contents) {
    ICommonConfig::CidrInfo cidrs;
    std::string names;
    const std::string path = dir.Write("planes.yaml", content);
    try {
      AbstractConfig::InitCidrInfo(path, cidrs, names);
      // Reached only when nothing was thrown. It records the failure and lets the remaining
      // contents run.
      ADD_FAILURE() << content;
    } catch (const InvalidConfigException& e) {
      // The reader's reason, then the file it was reading.
      const std::string what = e.what();
      // The strict comparison demands some reason in front of the suffix, since a message made of
      // the suffix alone would pass the next check.
      EXPECT_GT(what.size(), (" in " + path).size()) << content;
      EXPECT_TRUE(what.ends_with(" in " + path)) << what;
    }
  }
}

TEST(NetPlaneFileTest, MissingFile) {
  ScratchDir dir;
  struct Case {
    std::string path;
    std::string message;
  };
  // An empty path isn't skipped: it fails like an absent file, with nothing after the colon.
  for (const Case& c : std::vector<Case>{{dir.Path("absent.yaml"), "Failed to open file: " + dir.Path("absent.yaml")},
                                         {"", "Failed to open file: "}}) {
    ICommonConfig::CidrInfo cidrs;
    std::string names;
    try {
      AbstractConfig::InitCidrInfo(c.path, cidrs, names);
      ADD_FAILURE() << c.path;
    } catch (const InvalidConfigException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    try {
      // The full load must pass on the same message unchanged, and an option that is given but
      // empty is an error here too.
      LoadConfig(dir, {"cidr_priority_file=" + c.path});
      ADD_FAILURE() << c.path;
    } catch (const InvalidConfigException& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(YamlCfgFileTest, LoadsTheWholeDocument) {
  ScratchDir dir;
  auto none = LoadConfig(dir, {});
  // Without the option the document is a null node and the load still succeeds.
  EXPECT_TRUE(none->yaml_cfg().IsNull());

  std::string path = dir.Write("mds.yaml", "network:\n  enable_rdma_ips:\n    - 10.0.0.1\n    - 10.0.0.2\n");
  auto config = LoadConfig(dir, {"yaml_cfg_file=" + path});
  const YAML::Node ips = config->yaml_cfg()["network"]["enable_rdma_ips"];
  ASSERT_TRUE(ips.IsSequence());
  ASSERT_EQ(ips.size(), 2u);
  EXPECT_EQ(ips[1].as<std::string>(), "10.0.0.2");

  YAML::Node kept = YAML::Load("x: 1");
  // An empty path returns without touching the caller's node, whereas InitCidrInfo throws for one.
  AbstractConfig::InitYamlCfgFile("", kept);
  EXPECT_EQ(kept["x"].as<int>(), 1);
}

TEST(YamlCfgFileTest, Failures) {
  ScratchDir dir;
  YAML::Node node;
  std::string absent = dir.Path("absent.yaml");
  try {
    AbstractConfig::InitYamlCfgFile(absent, node);
    ADD_FAILURE();
  } catch (const InvalidConfigException& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file: " + absent);
  }
  // The unclosed sequence makes the parser fail after the file was opened, so the message takes
  // the form that ends with the path.
  const std::string bad = dir.Write("bad.yaml", "a: [1, 2\n");
  try {
    AbstractConfig::InitYamlCfgFile(bad, node);
    ADD_FAILURE();
  } catch (const InvalidConfigException& e) {
    EXPECT_TRUE(std::string(e.what()).ends_with(" in " + bad)) << e.what();
  }
  EXPECT_THROW(LoadConfig(dir, {"yaml_cfg_file=" + absent}), InvalidConfigException);
}

}  // namespace
