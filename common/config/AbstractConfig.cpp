/*
 * Carries a node's settings from text into the typed items entered in the registry. Text from the
 * command line and the configuration file gathers in kv_map, and ApplyKVMap moves it from there
 * into the items, so loading alone changes no setting. Init fixes the order: defaults, arguments,
 * file, the arguments again on top of the file, and last the hooks where derived classes work out
 * their own values. Once loaded, the same registry serves run-time changes through
 * DynamicSetConfig and the printed listing. SaveChangeToFile goes the other way and writes one
 * changed key back to the file.
 */
#include "common/config/AbstractConfig.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/config/ConfigConvert.h"
#include "common/config/ConfigTk.h"
#include "common/config/ConnAuthHash.h"
#include "common/config/Serde.h"
#include "common/toolkit/Log.h"
#include "common/toolkit/NamedException.h"
#include "common/toolkit/StringTk.h"
#include "common/toolkit/SysInfo.h"

namespace {

// Only this many bytes of the authentication file count, on every node alike.
constexpr size_t kAuthFileMaxBytes = 1024;
// A shorter file is refused as empty: 3 bytes throw, 4 bytes are hashed.
constexpr size_t kAuthFileMinBytes = 4;

// Copies the text at once, since strerror may reuse its buffer on a later call.
std::string SysErrText(int err) { return std::string(strerror(err)); }

// Opens read-only; on EACCES retries once with the file-system ids set to the effective ids,
// then restores them. Answers the descriptor and leaves errno of the last attempt.
int OpenAuthFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Success and every error other than EACCES end here, with errno as open left it.
  if (fd >= 0 || errno != EACCES) return fd;
  // Both calls return the id in force before, which is what gets put back below.
  int old_uid = setfsuid(geteuid());
  int old_gid = setfsgid(getegid());
  fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // The restoring calls may change errno, and the caller builds its message from it.
  int saved = errno;
  setfsuid(old_uid);
  setfsgid(old_gid);
  errno = saved;
  return fd;
}

}  // namespace

bool cfg::IsCredentialKey(const std::string& key) { return key == "etcd_user_password"; }

// Starts with an empty node, so yaml_cfg_ can be dereferenced even when no YAML file is named.
ICommonConfig::ICommonConfig() : yaml_cfg_(std::make_unique<YAML::Node>()) {}

ICommonConfig::~ICommonConfig() = default;

// Appends to lines without clearing it first. Trimming comes before the test, so an indented '#'
// line is dropped too, while a '#' further along stays part of its line.
void ICommonConfig::LoadFileToStrings(const char* path, std::list<std::string>& lines) {
  std::ifstream file(path);
  if (!file.is_open()) throw InvalidConfigException(std::string("Failed to open file: ") + path);
  std::string line;
  while (std::getline(file, line)) {
    line = StringTk::trim(line);
    if (line.empty() || line[0] == '#') continue;
    lines.push_back(line);
  }
}

// An empty cpu_count falls back to SysInfo::NrOnlineCPU, so OnlineCpuCount has something to call.
// The registry stays empty until LoadDefaults runs.
AbstractConfig::AbstractConfig(int, char**, CpuCountFn cpu_count)
    : cpu_count_(cpu_count ? std::move(cpu_count) : CpuCountFn(&SysInfo::NrOnlineCPU)) {}

AbstractConfig::~AbstractConfig() = default;

// Each line binds a key to a member of this object; a key bound neither here nor in a derived
// table is unknown to ApplyKVMap. A second call builds the items anew and drops the values they
// held.
void AbstractConfig::LoadDefaults(bool d) {
  AddItem(cfg_file, d, "cfg_file", "");
  AddItem(log_level, d, "log_level", "3");
  AddItem(log_file, d, "log_file", "");
  AddItem(conn_mgr_port, d, "conn_mgr_port", "7000");
  AddItem(conn_mgr_port_udp, d, "conn_mgr_port_udp", "7000");
  AddItem(conn_mds_port, d, "conn_mds_port", "7001");
  AddItem(conn_mds_port_udp, d, "conn_mds_port_udp", "7001");
  AddItem(conn_oss_port, d, "conn_oss_port", "7002");
  AddItem(conn_oss_port_udp, d, "conn_oss_port_udp", "7002");
  AddItem(conn_agent_port_udp, d, "conn_agent_port_udp", "7003");
  AddItem(conn_client_port_udp_base, d, "conn_client_port_udp_base", "7004");
  AddItem(conn_user_port_udp_base, d, "conn_user_port_udp_base", "7100");
  AddItem(conn_user_port_udp_shift, d, "conn_user_port_udp_shift", "60");
  AddItem(nr_conn_socks_pernode, d, "nr_conn_socks_pernode", "6");
  AddItem(conn_fallback_secs, d, "conn_fallback_secs", "900");
  AddItem(rdma_buf_size, d, "rdma_buf_size", "32768");
  AddItem(rdma_buf_num, d, "rdma_buf_num", "40");
  AddItem(tcp_buf_size, d, "tcp_buf_size", "4194304");
  AddItem(rdma_tos, d, "rdma_tos", "0");
  AddItem(conn_subnet_filter_file, d, "conn_subnet_filter_file", "/etc/orvu/net");
  AddItem(conn_ip_whitelist_file, d, "conn_ip_whitelist_file", "");
  AddItem(conn_ip_whitelist, d, "conn_ip_whitelist", "");
  AddItem(conn_auth_file, d, "conn_auth_file", "");
  AddItem(conn_rdma_excluded_ips, d, "conn_rdma_excluded_ips", "");
  AddItem(cluster_addr, d, "cluster_addr", "");
  AddItem(zone_id, d, "zone_id", "0");
  AddItem(interval_update_osd_states, d, "interval_update_osd_states", "0");
  AddItem(local_ip, d, "local_ip", "");
  AddItem(timeout_osd_pending, d, "timeout_osd_pending", "15");
  AddItem(local_node_id, d, "local_node_id", "0");
  AddItem(timeout_loop_sleep, d, "timeout_loop_sleep", "3");
  AddItem(timeout_sock_send, d, "timeout_sock_send", "0");
  AddItem(timeout_sock_recv, d, "timeout_sock_recv", "0");
  AddItem(timeout_sock_conn_ms, d, "timeout_sock_conn_ms", std::to_string(5000).c_str());
  AddItem(timeout_recv_polling_ms, d, "timeout_recv_polling_ms", "5000");
  AddItem(rdma_timeout_ms, d, "rdma_timeout_ms", std::to_string(1000).c_str());
  AddItem(rdma_conn_timeout_ms, d, "rdma_conn_timeout_ms", std::to_string(1000).c_str());
  AddItem(tcp_keep_idle_secs, d, "tcp_keep_idle_secs", "3");
  AddItem(tcp_keep_interval_secs, d, "tcp_keep_interval_secs", "1");
  AddItem(tcp_keep_count, d, "tcp_keep_count", "3");
  AddItem(prefer_ipv6, d, "prefer_ipv6", "false");
  AddItem(s3_aws_file_executor_nr, d, "s3_aws_file_executor_nr", "32");
  // The text carries a unit, so the item gets a converter that turns it into the member's number.
  AddItem(s3_aws_sfile_size, d, "s3_aws_sfile_size", "50M", kCfgInHuman, &ConfigConvert::HumanStrToUInt64Limit);
  AddItem(s3_aws_multi_buffer_size, d, "s3_aws_multi_buffer_size", "8M", kCfgInHuman,
          &ConfigConvert::S3AwsSfileBufferSize);
  AddItem(s3_aws_multi_executor_nr, d, "s3_aws_multi_executor_nr", "32");
  AddItem(s3_aws_client_max_connections, d, "s3_aws_client_max_connections", "256");
  AddItem(s3_aws_client_request_timeout_ms, d, "s3_aws_client_request_timeout_ms", "300000");
  AddItem(enable_multi_channel, d, "enable_multi_channel", "false");
  AddItem(queue_threshold_ms, d, "queue_threshold_ms", "500");
  AddItem(calc_threshold_ms, d, "calc_threshold_ms", "1500");
  AddItem(etcd_user_name, d, "etcd_user_name", "");
  AddItem(etcd_user_password, d, "etcd_user_password", "");
  AddItem(resync_oplog_delay_ignore_readonly_io, d, "resync_oplog_delay_ignore_readonly_io", "true");
  AddItem(rlimit_nofile, d, "rlimit_nofile", "50000000");
  AddItem(cidr_priority_file, d, "cidr_priority_file", "/etc/orvu/net_plane.yaml");
  AddItem(yaml_cfg_file, d, "yaml_cfg_file", "");
}

// Calls virtual steps, so a derived class has to start it from its own constructor or later.
// Called from this class's constructor, it would run the versions defined here and miss the
// derived keys and values.
void AbstractConfig::Init(int argc, char** argv, bool strict, bool dash_keys) {
  LoadDefaults(dash_keys);
  LoadFromArgs(argc, argv);
  // This first walk makes cfg_file known. The other arguments are set as well, and they stand when
  // no file is named.
  ApplyKVMap(strict);

  // Read once: a cfg_file key inside the file does not lead to loading a further file.
  std::string path = cfg_file.Val();
  if (!path.empty()) {
    // A file that cannot be read would leave every setting at its default without a word.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat file_st;
    std::string why;
    if (fd < 0) {
      why = SysErrText(errno);
    } else if (fstat(fd, &file_st) == 0 && S_ISDIR(file_st.st_mode)) {
      // Opening a directory read-only succeeds, so it has to be told apart by its type.
      why = SysErrText(EISDIR);
    }
    if (fd >= 0) close(fd);
    if (!why.empty()) {
      throw InvalidConfigException("The value of cfg argument 'cfg_file' is invalid: '" + path + "' in " +
                                   SourceOf(dash_keys ? "--cfg_file" : "cfg_file") + " (cannot be read: " + why +
                                   ")");
    }
    // The same name SaveChangeToFile writes to before its rename.
    std::string tmp_path = path + ".tmpfile";
    struct stat st;
    // A half-written rewrite of the file may be lying there; any kind of file counts.
    if (strict && lstat(tmp_path.c_str(), &st) == 0) {
      throw InvalidConfigException("Temp config file '" + tmp_path + "' exists!");
    }
    // A walk that is not strict leaves unknown keys in the map. Clearing it lets the file start
    // from an empty map, and the arguments are then read a second time.
    kv_map.clear();
    LoadFromFile(path.c_str(), dash_keys);
    LoadFromArgs(argc, argv);
    ApplyKVMap(strict);
  }

  // Runs after the last ApplyKVMap, so an item first registered in this hook keeps its default: no
  // loaded text reaches it. InitImplicitValues comes last because it derives from the final
  // values.
  InitEtcdDefaults();
  InitImplicitValues();
}

void AbstractConfig::LoadFromArgs(int argc, char** argv) {
  // Starts at 1 because argv[0] is the program's name.
  for (int i = 1; i < argc; ++i) {
    serde::FromStr(argv[i], kv_map, true);
    // Parsed again into a map of its own, because kv_map does not show which keys this argument
    // brought. SourceOf needs those keys to tell the command line from the file.
    std::map<std::string, std::string> one;
    serde::FromStr(argv[i], one, true);
    for (const auto& entry : one) arg_keys_.insert(entry.first);
  }
}

void AbstractConfig::LoadFromFile(const char* path, bool dash_keys) {
  // Set before the read; from here on SourceOf names this file for each key that was not an
  // argument.
  loaded_file_ = path;
  if (!dash_keys) {
    serde::FromFile(path, kv_map);
    return;
  }
  // The file holds bare keys while the registry holds prefixed ones, so log_level is entered as
  // --log_level. An entry already in kv_map under that name is overwritten.
  std::map<std::string, std::string> loaded;
  serde::FromFile(path, loaded);
  for (auto& [key, value] : loaded) kv_map["--" + key] = value;
}

// Works entry by entry, so a throw is not undone: keys before the refused one are already set and
// gone from kv_map, while the refused one and those after it are still there.
void AbstractConfig::ApplyKVMap(bool strict) {
  for (auto it = kv_map.begin(); it != kv_map.end();) {
    auto entry = registry_.find(it->first);
    if (entry == registry_.end()) {
      // Where it was written, so that a misspelt key in a file is found at once.
      if (strict) {
        throw InvalidConfigException("The config argument '" + it->first + "' is invalid in " +
                                     SourceOf(it->first) + " (unknown key)");
      }
      ++it;
      continue;
    }
    // A null item marks a key that is known but has no member to fill; its entry is dropped
    // without a check.
    if (entry->second != nullptr) {
      std::string text = it->second;
      const std::string& key = it->first;
      // Fixed before the item handles the text, so the message can carry it as it was written.
      const std::string shown = cfg::IsCredentialKey(key) ? cfg::kCredentialMask : text;
      auto refusal = [&](const std::string& head) {
        return head + ": '" + shown + "' in " + SourceOf(key);
      };
      if (strict) {
        std::string why = entry->second->CheckText(text);
        // The type's own reason goes first; the bounds are asked only when the type accepts the
        // text. They know bare keys, so --log_level is looked up as log_level.
        if (why.empty()) why = StartBoundRefusal(key.compare(0, 2, "--") == 0 ? key.substr(2) : key, text);
        if (!why.empty()) {
          throw InvalidConfigException(refusal("The value of cfg argument '" + key + "' is invalid") + " (" + why +
                                       ")");
        }
      }
      try {
        entry->second->InitStr(text, strict, nullptr);
      } catch (const InvalidConfigException& e) {
        // The item's message becomes the head of the line, and the text and its source are added
        // to it.
        throw InvalidConfigException(refusal(e.what()));
      }
    }
    // erase returns the following entry, which keeps the walk valid; the references to this
    // entry's key end here.
    it = kv_map.erase(it);
  }
}

std::string AbstractConfig::SourceOf(const std::string& key) const {
  // A key given in both places is reported as coming from the command line. Before a file is
  // loaded, that is the answer for every key.
  if (loaded_file_.empty() || arg_keys_.count(key) != 0) return "the command line";
  return loaded_file_;
}

std::string AbstractConfig::StartBoundRefusal(const std::string& key, const std::string& text) {
  // Both ends are allowed: for a port, 65535 passes and 65536 gives "out of range 0..65535".
  auto bounded = [&](long low, long high) -> std::string {
    // An empty text would read as 0: a log level that silences the log, a port nobody chose.
    if (StringTk::trim(text).empty()) return "not a whole number";
    long value = StringTk::StrToInt64(StringTk::trim(text));
    if (value >= low && value <= high) return std::string();
    return fmt::format("out of range {}..{}", low, high);
  };
  if (key == "log_level") return bounded(0, 5);
  // Every port key of the common table (the shift is a distance, not a port).
  const bool is_port = key.compare(0, 5, "conn_") == 0 && key.find("_port") != std::string::npos &&
                       key.find("_shift") == std::string::npos;
  // Log level and ports return here without reaching the range table. conn_user_port_udp_base is
  // held to the port bounds, while conn_fallback_secs and conn_user_port_udp_shift go on to the
  // table.
  if (is_port) return bounded(0, 65535);
  // A value the server refuses as a run-time change it does not take at start either.
  std::string range;
  // The text RangeTable leaves in range is the reason the caller prints in brackets.
  if (ConfigTk::RangeTable(key, StringTk::trim(text), range) != OrvuErr::OK) return range;
  return std::string();
}

// Writes *hash only for an empty path or after a good read; when it throws, the earlier value
// stays. hash must not be null.
void AbstractConfig::InitConnAuthHash(const std::string& path, uint64_t* hash) {
  if (path.empty()) {
    *hash = 0;
    return;
  }
  int fd = OpenAuthFile(path);
  if (fd < 0) throw InvalidConfigException("Unable to open " + path + " (SysErr: " + SysErrText(errno) + ")");

  char buf[kAuthFileMaxBytes];
  ssize_t n;
  // EINTR means a signal came before any byte was read, so the read is simply repeated.
  do {
    n = read(fd, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  // close may change errno, so the read's error is put aside first.
  int read_err = errno;
  close(fd);
  // Has to come before the length test: cast to size_t, -1 becomes a huge number and would pass as
  // long enough.
  if (n < 0) throw InvalidConfigException("Unable to read " + path + " (SysErr: " + SysErrText(read_err) + ")");
  if (static_cast<size_t>(n) < kAuthFileMinBytes) throw InvalidConfigException("Auth file is empty: " + path);

  *hash = cfg::ConnAuthHashOf(buf, static_cast<size_t>(n));
}

// A list given directly stays as it is. A path that stat fails on counts as no file and leaves the
// list empty, but a file that is there and cannot be opened throws from LoadFileToStrings.
void AbstractConfig::InitNics(const std::string& nic_file, std::string& nic_list) {
  if (!nic_list.empty() && !nic_file.empty()) {
    throw InvalidConfigException("nic_file and nic_list cannot be used together");
  }
  struct stat st;
  if (!nic_list.empty() || nic_file.empty() || stat(nic_file.c_str(), &st) != 0) return;
  std::list<std::string> lines;
  LoadFileToStrings(nic_file.c_str(), lines);
  nic_list = StringTk::implode(',', lines, true);
}

// An empty path throws here, unlike in InitYamlCfgFile, so a caller must have a plane file. Planes
// read before an error stay in cidrs and names.
void AbstractConfig::InitCidrInfo(const std::string& path, CidrInfo& cidrs, std::string& names) {
  std::ifstream file(path);
  if (path.empty() || !file.is_open()) throw InvalidConfigException("Failed to open file: " + path);
  try {
    YAML::Node root = YAML::Load(file);
    const YAML::Node planes = root["net_configs"];
    for (const auto& plane : planes) {
      // The name and both addresses are required in every plane, as converting a missing one to a
      // string throws. A name given twice keeps its last addresses in cidrs and is listed twice in
      // names.
      std::string name = plane["net_name"].as<std::string>();
      std::string ipv4 = plane["cidr"]["ipv4"].as<std::string>();
      std::string ipv6 = plane["cidr"]["ipv6"].as<std::string>();
      cidrs[name] = {ipv4, ipv6};
      names += "," + name;
    }
    // Each name was added with a comma in front, so the first comma goes: ",a,b" becomes "a,b".
    if (!names.empty()) names.erase(0, 1);
  } catch (const std::exception& e) {
    // The reader's text says where in a file, not which file: there are two YAML files.
    throw InvalidConfigException(std::string(e.what()) + " in " + path);
  }
}

void AbstractConfig::InitYamlCfgFile(const std::string& path, YAML::Node& node) {
  if (path.empty()) return;
  std::ifstream file(path);
  if (!file.is_open()) throw InvalidConfigException("Failed to open file: " + path);
  try {
    // Assigned only after parsing has succeeded, so a malformed file leaves node as it was.
    node = YAML::Load(file);
  } catch (const std::exception& e) {
    throw InvalidConfigException(std::string(e.what()) + " in " + path);
  }
}

std::vector<std::string> AbstractConfig::ConfigPrintLines() const {
  std::vector<std::string> lines;
  // Counts null entries too, though they get no line below, so the number can exceed the lines
  // that follow.
  lines.push_back(fmt::format("The config item size is {}", registry_.size()));
  for (const auto& [key, item] : registry_) {
    if (item == nullptr) continue;
    lines.push_back(fmt::format("{}: {}", key, cfg::IsCredentialKey(key) ? cfg::kCredentialMask : item->StrVal()));
  }
  return lines;
}

void AbstractConfig::PrintConfig() const {
  // Leaves early so that the whole list is not built when INFO is off.
  if (!ORVU_LOG_ENABLED(LogTopic::kGeneral, kLogInfo)) return;
  for (const std::string& line : ConfigPrintLines()) ORVU_LOG(LogTopic::kGeneral, kLogInfo, "{}", line);
}

void AbstractConfig::DynamicSetConfig(std::map<std::string, std::string>& kv) {
  for (const auto& [key, text] : kv) {
    auto it = registry_.find(key);
    if (it == registry_.end() || it->second == nullptr) {
      // Applied by the application itself before this walk.
      if (key != "log_audit" && key != "cidr_priority") {
        ORVU_LOG(LogTopic::kGeneral, kLogWarn, "No such config key={}", key);
      }
      continue;
    }
    const char* shown = cfg::IsCredentialKey(key) ? cfg::kCredentialMask : text.c_str();
    // DynamicCheck may rewrite the text, so it works on a copy and kv stays as received.
    std::string value = text;
    OrvuErr err = DynamicCheck(key, value, true);
    std::string range_msg;
    // Judges the value as DynamicCheck left it, and SetStr below receives that same form.
    if (err == OrvuErr::OK) err = ConfigTk::RangeTable(key, value, range_msg);
    bool changed = false;
    if (err == OrvuErr::OK) err = it->second->SetStr(value, &changed);
    // A refusal is logged here with its code, just like a change; only an accepted value equal to
    // the present one takes the quieter line.
    if (err != OrvuErr::OK || changed) {
      ORVU_LOG(LogTopic::kGeneral, kLogInfo, "Set config key={} value={} err={}", key, shown, OrvuErrToStr(err));
    } else {
      ORVU_LOG(LogTopic::kGeneral, kLogCtx, "Config not changed key={}", key);
    }
  }
  // Waits until the whole map is applied, so counts are derived from all the new values together
  // and not from a half-applied set.
  InitDynamicValues();
  if (Logger::logger_) Logger::logger_->SetLogLevel(log_level.Val());
}

// The order of the tests decides the code: an unknown key before a static one, a static one before
// a refused text. Without require_dynamic only the key is judged and value is not looked at.
OrvuErr AbstractConfig::DynamicCheck(const std::string& key, std::string& value, bool require_dynamic) const {
  auto it = registry_.find(key);
  if (it == registry_.end() || it->second == nullptr) return OrvuErr::DontExist;
  if (!require_dynamic) return OrvuErr::OK;
  // cidr_priority gets past this test even if its item is static.
  if (!it->second->IsDynamic() && key != "cidr_priority") return OrvuErr::NotSupported;
  if (!it->second->FormatCheck(value)) return OrvuErr::InvalidArgument;
  return OrvuErr::OK;
}

// Swaps the value alone and keeps what follows it: with 5 for log_level, "log_level = 3 # note"
// becomes "log_level = 5 # note". The key has to begin the line, so indented or commented-out
// settings come back unchanged.
std::string AbstractConfig::ReplaceValue(const std::string& line, const std::string& key, const std::string& value,
                                         bool& replaced) {
  if (key.empty() || line.compare(0, key.size(), key) != 0) return line;
  auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t pos = key.size();
  while (pos < line.size() && is_blank(line[pos])) pos++;
  // Keeps a longer key from matching: for conn_mgr_port, the line "conn_mgr_port_udp = 7000" stops
  // at '_' and is returned as it is.
  if (pos >= line.size() || line[pos] != '=') return line;
  size_t eq = pos;
  pos++;
  while (pos < line.size() && (is_blank(line[pos]) || line[pos] == '#')) pos++;
  // With nothing after '=', old_end equals pos and the new value is simply added.
  size_t old_end = pos;
  while (old_end < line.size() && !is_blank(line[old_end]) && line[old_end] != '#') old_end++;
  replaced = true;
  return line.substr(0, eq + 1) + " " + value + line.substr(old_end);
}

// Builds the new text beside the target and renames it over, so a reader opening the file finds
// the old or the new content, not a mixture. Every line that sets the key is rewritten, not just
// the first. The failure paths below remove the temporary file because a strict Init refuses to
// start while it exists.
void AbstractConfig::SaveChangeToFile(const std::string& key, const std::string& value) {
  const std::string target = cfg_file.Val();
  const std::string tmp = target + ".tmpfile";
  std::ifstream in(target);
  // Stays null when the target cannot be opened, so no temporary file is created in that case.
  FILE* out = in.is_open() ? fopen(tmp.c_str(), "w") : nullptr;
  if (out == nullptr) throw InvalidConfigException("Failed to open map file: " + target);

  bool replaced = false;
  bool write_ok = true;
  std::string line;
  // getline takes a line of any length whole, so long lines are neither cut nor split.
  while (std::getline(in, line)) {
    std::string result = ReplaceValue(line, key, value, replaced);
    // getline removed the line end. A last line that had none gains one, which also keeps an added
    // key on its own line.
    result.push_back('\n');
    write_ok &= fwrite(result.data(), 1, result.size(), out) == result.size();
  }
  if (!replaced) {
    std::string added = key + " = " + value + "\n";
    write_ok &= fwrite(added.data(), 1, added.size(), out) == added.size();
  }
  // fflush must precede fsync, which sees only what has left the stdio buffer. &= does not
  // short-circuit, so fclose runs and releases the stream even after an earlier failure.
  write_ok &= fflush(out) == 0;
  write_ok &= fsync(fileno(out)) == 0;
  write_ok &= fclose(out) == 0;
  if (!write_ok) {
    unlink(tmp.c_str());
    throw InvalidConfigException("Failed to write map file: " + tmp);
  }
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    // unlink may change errno, so the rename's error is kept for the message.
    int err = errno;
    unlink(tmp.c_str());
    throw InvalidConfigException("Failed to rename " + tmp + " to " + target + " (SysErr: " + SysErrText(err) + ")");
  }
}
