// The agent's key set, at its defaults only: the common keys unchanged plus four task limits.
// The metadata server holds it to judge keys and values meant for an agent
// (ConfigTk::CheckKeyValueValid); it reads no command line and no file, and lives for one check.
#pragma once

#include "common/config/AbstractConfig.h"

class AgentConfig : public AbstractConfig {
 public:
  AgentConfig();
  ~AgentConfig() override;

  // The common table only; dash_keys is ignored.
  void LoadDefaults(bool dash_keys) override;
  // The agent's own four keys.
  void InitEtcdDefaults() override;

  DynamicConfig<unsigned int> tiering_task_limit;
  DynamicConfig<unsigned int> bucketlink_task_limit;
  DynamicConfig<unsigned int> projectquota_task_limit;
  DynamicConfig<unsigned int> nr_parallel_strips_per_file;
};
