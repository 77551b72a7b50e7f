// What the rename handler needs of the application beyond StoreApp: the timer queue on which a
// failed parent update of a moved directory is retried, and whether attributes move with a file. The application implements it; handlers
// find it through the calling thread's application.
#pragma once

class TimerQueue;

class RenameApp {
 public:
  virtual ~RenameApp() = default;
  // The RenameApp of the calling thread's application, or null.
  static RenameApp* OfCurrentThread();
  // Null while the queue is not running.
  virtual TimerQueue* rename_timer_queue() = 0;
  // The "enable_client_xattr" setting: a moved file's attributes travel with it.
  virtual bool enable_client_xattr() = 0;
};
