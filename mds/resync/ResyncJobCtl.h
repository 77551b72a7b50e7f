// What a resync streamer may do to the resync job that runs it: abort the whole job, and ask
// whether the job has parked every metadata worker. The job implements it (MirrorResyncJob);
// the streamers hold a pointer that the job outlives. Both calls are safe from any thread.
#pragma once

class ResyncJobCtl {
 public:
  virtual ~ResyncJobCtl() = default;

  // Marks the job interrupted and asks its walker and syncers to stop.
  virtual void Abort() = 0;
  // True while the job holds all metadata workers parked.
  virtual bool workers_stopped() const = 0;
};
