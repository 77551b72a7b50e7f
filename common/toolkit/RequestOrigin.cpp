/*
 * Keeps the origin in one thread-local record that scopes save and restore, so nested scopes must
 * end in reverse order on the thread that made them.
 */
#include "common/toolkit/RequestOrigin.h"

namespace {

struct OriginState {
  bool set = false;
  IpAddr addr;
  bool refused = false;
};

thread_local OriginState t_origin;

}  // namespace

RequestOrigin::Scope::Scope(const IpAddr& addr)
    : had_(t_origin.set), prev_(t_origin.addr), prev_refused_(t_origin.refused) {
  t_origin.set = true;
  t_origin.addr = addr;
  t_origin.refused = false;
}

RequestOrigin::Scope::~Scope() {
  t_origin.set = had_;
  t_origin.addr = prev_;
  t_origin.refused = prev_refused_;
}

const IpAddr* RequestOrigin::Current() { return t_origin.set ? &t_origin.addr : nullptr; }

// Leaves addr and refused as they are; only Current turns null.
void RequestOrigin::ClearCurrent() { t_origin.set = false; }

void RequestOrigin::NoteRefused() { t_origin.refused = true; }

bool RequestOrigin::refused() { return t_origin.refused; }
