// The configuration of any node kind: the key registry, the texts loaded from the command line
// and the configuration file, and the loading steps that apply them to the registered items.
//
// The registry maps a key to the address of a member item of this object (or of a derived one);
// it owns nothing. Loading runs on the thread that builds the object, before the process log
// exists, so it writes no log line: every problem leaves as InvalidConfigException.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "common/config/ICommonConfig.h"

namespace cfg {

// Printed in place of a credential's value.
inline constexpr const char* kCredentialMask = "******";
// Keys whose value is a secret: shown by name only, never by value.
bool IsCredentialKey(const std::string& key);

}  // namespace cfg

class AbstractConfig : public ICommonConfig {
 public:
  using Registry = std::map<std::string, ConfigItem*>;
  // Answers the number of online CPUs; injectable so derived counts can be tested.
  using CpuCountFn = std::function<long()>;

  // argc and argv are not read here; Init reads them.
  AbstractConfig(int argc, char** argv, CpuCountFn cpu_count = {});
  ~AbstractConfig() override;

  // Registers every common key with its default; with dash_keys, under "--" + key.
  virtual void LoadDefaults(bool dash_keys);
  virtual void InitEtcdDefaults() {}
  virtual void InitImplicitValues() {}
  virtual void InitDynamicValues() {}
  // Applies a downloaded change map key by key (each checked first with DynamicCheck and the
  // range table; a refused key is logged with its code and left alone), then re-derives the
  // automatic counts and sets every log topic to log_level. kv is not changed; throws nothing.
  virtual void DynamicSetConfig(std::map<std::string, std::string>& kv);
  // Whether key may take value: DontExist, NotSupported (static key while require_dynamic) or
  // InvalidArgument (refused text). May rewrite value into its normal form; changes no item.
  virtual OrvuErr DynamicCheck(const std::string& key, std::string& value, bool require_dynamic) const;

  // The whole load: defaults, command line, configuration file (only when cfg_file names one),
  // command line again, cluster defaults, derived values.
  void Init(int argc, char** argv, bool strict, bool dash_keys);
  void LoadFromArgs(int argc, char** argv);
  void LoadFromFile(const char* path, bool dash_keys);
  // Hands every loaded text to its item in key order and removes the applied entries. Strict:
  // an unknown key throws "The config argument '<key>' is invalid in <where> (unknown key)",
  // and a text the item refuses (or one its type cannot hold: see cfg::CheckText, the log level
  // and port bounds) throws one line naming the key, the text and where it came from (the
  // command line or the file).
  void ApplyKVMap(bool strict);
  // Why the start-up refuses text for key (a bare key, without "--"), beyond its type: a log
  // level outside 0-5, a port outside 0-65535, an empty text for either, and a value outside the
  // range a run-time change of the key must keep (ConfigTk::RangeTable). Empty when it does not.
  static std::string StartBoundRefusal(const std::string& key, const std::string& text);

  // Hash of the first 1024 bytes of the authentication file; 0 for an empty path.
  static void InitConnAuthHash(const std::string& path, uint64_t* hash);
  // Fills an empty NIC list from a NIC file (lines joined with ",").
  static void InitNics(const std::string& nic_file, std::string& nic_list);
  // Reads the network-plane file: adds its planes to cidrs and appends their names, in file
  // order and separated by ",", to names (passed empty).
  static void InitCidrInfo(const std::string& path, CidrInfo& cidrs, std::string& names);
  // Loads the YAML document at path into node; an empty path leaves node alone.
  static void InitYamlCfgFile(const std::string& path, YAML::Node& node);

  // Logs "The config item size is N" and one "key: value" line per item at INFO.
  void PrintConfig() const;
  // The same lines, for a caller that prints them elsewhere.
  std::vector<std::string> ConfigPrintLines() const;

  // line with the value of key replaced when the line sets key (replaced becomes true), else
  // the line unchanged.
  static std::string ReplaceValue(const std::string& line, const std::string& key, const std::string& value,
                                  bool& replaced);
  // Rewrites the file named by cfg_file with key's new value, through cfg_file + ".tmpfile";
  // throws InvalidConfigException when a file cannot be opened, written or renamed.
  void SaveChangeToFile(const std::string& key, const std::string& value);

  const Registry& registry() const { return registry_; }
  long OnlineCpuCount() const { return cpu_count_(); }

  std::map<std::string, std::string> kv_map;
  StaticConfig<std::string> cfg_file;

 protected:
  // Builds a fresh item, installs it into member (replacing key, default, converter and value)
  // and enters member in the registry, replacing an earlier entry of the same key.
  template <template <typename> class Item, typename T>
  void AddItem(Item<T>& member, bool dash_keys, const char* key, const char* default_text,
               CfgInType kind = kCfgInNormal,
               std::type_identity_t<std::function<bool(std::string&, T&)>> convert = {}) {
    Item<T> fresh(key, default_text, kind, std::move(convert));
    if constexpr (std::is_same_v<Item<T>, StaticConfig<T>>) {
      member = std::move(fresh);
    } else {
      member = fresh;
    }
    registry_[dash_keys ? "--" + member.key : member.key] = &member;
  }

  Registry registry_;
  CpuCountFn cpu_count_;

 private:
  // Where a loaded text came from, for the refusal line: keys given on the command line, and
  // the configuration file read last.
  std::string SourceOf(const std::string& key) const;
  std::set<std::string> arg_keys_;
  std::string loaded_file_;
};
