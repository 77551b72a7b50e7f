/*
 * Fills the agent's table with defaults under bare keys, straight from the constructor and without
 * Init.
 */
#include "common/config/AgentConfig.h"

AgentConfig::AgentConfig() : AbstractConfig(0, nullptr) {
  // Named with the class because virtual calls in a constructor stop at this class anyway.
  AgentConfig::LoadDefaults(false);
  AgentConfig::InitEtcdDefaults();
}

AgentConfig::~AgentConfig() = default;

void AgentConfig::LoadDefaults(bool) { AbstractConfig::LoadDefaults(false); }

void AgentConfig::InitEtcdDefaults() {
  constexpr bool d = false;
  AddItem(tiering_task_limit, d, "tiering_task_limit", "1");
  AddItem(bucketlink_task_limit, d, "bucketlink_task_limit", "1");
  AddItem(projectquota_task_limit, d, "projectquota_task_limit", "1");
  AddItem(nr_parallel_strips_per_file, d, "nr_parallel_strips_per_file", "16");
}
