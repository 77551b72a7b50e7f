// The peer address a request being served on this thread came from, for the caps on what one
// address may make the server hold (sessions per client address). The stream work sets it for
// the request it runs; a request proven to come from a registered server (SenderCheck) clears
// it, and requests the server sends itself never set it, so neither counts against any address.
// Thread-local: each thread sees only its own request.
#pragma once

#include "common/toolkit/IpAddr.h"

class RequestOrigin {
 public:
  // Sets the calling thread's origin for the scope's life; the one before comes back after.
  class Scope {
   public:
    explicit Scope(const IpAddr& addr);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    bool had_;
    IpAddr prev_;
    bool prev_refused_;
  };

  // The address the current request counts against, or null.
  static const IpAddr* Current();
  // The request came from a server: nothing it creates counts against an address.
  static void ClearCurrent();
  // A cap refused something the request asked for: its handler answers with the cap's code.
  static void NoteRefused();
  static bool refused();
};
