// The server side of an in-process connection: a thread of its own that holds one end of a local
// stream connection, reads one request at a time from it, builds the message with the
// application's factory, runs the handler on this thread and so answers on the same connection.
// The local node's connection pool creates the workers, starts them, lends out their
// client_endpoint(), and drops them (TerminateSelf, ShutdownAndRecvDisconnect on the client end,
// Join, delete). A worker owns its sockets and its two buffers; between requests it keeps no
// state but the buffers. Any request that fails ends the connection and the thread.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/threading/Thread.h"

class AbstractNetMessageFactory;
class StandardSocket;

class UnixConnWorker : public Thread {
 public:
  static constexpr uint32_t kBufLen = 4194304;
  static constexpr int kWaitMs = 5000;
  static constexpr int kRecvTimeoutMs = 5000;
  static constexpr int kInvalidateWaitMs = 2500;

  ~UnixConnWorker() override = default;

  void Run() override;
  // The end a pool user writes requests to and reads replies from; the worker keeps owning it.
  virtual StandardSocket* client_endpoint() = 0;

  // Set and cleared by the pool under its own mutex; the worker never reads it.
  bool idle() const { return idle_; }
  void set_idle(bool idle) { idle_ = idle; }

 protected:
  // Takes the factory of the constructing thread's application (none without one: every request
  // is then refused as invalid).
  explicit UnixConnWorker(const std::string& threadName);

  // How the two kinds of worker differ.
  virtual StandardSocket* worker_socket() = 0;
  virtual int refusal_log_level() const = 0;
  virtual std::string FailedToHandleText(const std::string& msgName, const std::string& peer) const = 0;
  virtual void AfterRunLoop() {}
  // True for the server's own in-process connection (requests it sent to itself).
  virtual bool in_process() const = 0;

  void RunLoop();
  // Serves one request; false when the connection was shut down and the worker is to end.
  bool HandleNewData(char* in, uint32_t inLen, char* out, uint32_t outLen);
  // Shuts the worker end down and drains it; socket errors are ignored.
  void InvalidateConnection();
  // Keep-alive on; a failure is logged and otherwise ignored.
  void SetSocketOptions(StandardSocket* sock);
  // Throws ModuleInitException when a buffer cannot be allocated.
  void InitBuffers();

  // Tests shorten the wait that bounds how long a stop request goes unnoticed.
  void set_wait_ms(int ms) { wait_ms_ = ms; }

 private:
  struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
  };

  AbstractNetMessageFactory* factory_;
  bool idle_ = false;
  std::unique_ptr<char, FreeDeleter> buf_in_;
  std::unique_ptr<char, FreeDeleter> buf_out_;
  int wait_ms_ = kWaitMs;
};
