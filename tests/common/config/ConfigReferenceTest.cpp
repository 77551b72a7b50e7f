// The configuration reference: every key the tables register has a meaning (and no meaning names
// a key that is gone), the README carries exactly the table the key tables give, and the
// section markers are found and replaced without touching the text around them.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/config/ConfigReference.h"
#include "tests/support/BuildPaths.h"

namespace {

TEST(ConfigReferenceTest, EveryRegisteredKeyHasAMeaningAndNoMeaningIsStale) {
  EXPECT_EQ(cfgref::Undocumented(), std::vector<std::string>{});
  EXPECT_EQ(cfgref::UnknownDocumented(), std::vector<std::string>{});
  const std::string table = cfgref::Markdown();
  // Spot checks against the tables: a static key, a dynamic one, an empty default.
  EXPECT_NE(table.find("| `mds_data_dir` | `/data/mds` | no |"), std::string::npos) << table;
  EXPECT_NE(table.find("| `log_level` | `3` | yes |"), std::string::npos) << table;
  EXPECT_NE(table.find("| `cfg_file` | (empty) | no |"), std::string::npos) << table;
}

TEST(ConfigReferenceTest, ReadmeCarriesTheGeneratedReference) {
  std::stringstream readme;
  readme << std::ifstream(std::string(buildpaths::kSourceDir) + "/README.md").rdbuf();
  std::string section;
  ASSERT_TRUE(cfgref::Section(readme.str(), &section)) << "README.md lacks the configuration reference markers";
  EXPECT_EQ(section, cfgref::Markdown())
      << "README.md's configuration reference is stale: run build/<tree>/bin/orvu-config-ref --update README.md";
}

TEST(ConfigReferenceTest, SectionIsFoundAndReplacedInPlace) {
  const std::string begin = std::string(cfgref::kBeginMarker) + "\n";
  const std::string end = std::string(cfgref::kEndMarker) + "\n";
  struct Case {
    const char* name;
    std::string document;
    bool found;
    std::string section;
  };
  const Case cases[] = {
      {"both markers", "intro\n" + begin + "old table\n" + end + "outro\n", true, "old table\n"},
      {"empty section", begin + end, true, ""},
      {"no end marker", "intro\n" + begin + "old table\n", false, ""},
      {"end before begin", end + "x\n" + begin, false, ""},
      {"no markers", "just text\n", false, ""},
  };
  for (const Case& c : cases) {
    std::string section;
    EXPECT_EQ(cfgref::Section(c.document, &section), c.found) << c.name;
    if (!c.found) continue;
    EXPECT_EQ(section, c.section) << c.name;
    std::string replaced;
    ASSERT_TRUE(cfgref::Replace(c.document, &replaced)) << c.name;
    std::string again;
    ASSERT_TRUE(cfgref::Section(replaced, &again)) << c.name;
    EXPECT_EQ(again, cfgref::Markdown()) << c.name;
    // Only the section changed.
    EXPECT_EQ(replaced.substr(0, c.document.find(begin) + begin.size()),
              c.document.substr(0, c.document.find(begin) + begin.size()))
        << c.name;
    EXPECT_EQ(replaced.substr(replaced.find(end)), c.document.substr(c.document.find(end))) << c.name;
  }
}

}  // namespace
