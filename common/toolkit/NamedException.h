// The program's exception classes. Failures normally travel as OrvuErr; these are raised only
// for start-up and configuration errors, module initialisation and fatal signals.
#pragma once

#include <exception>
#include <string>

class NamedException : public std::exception {
 public:
  // A null message is stored as "<unexpected nullptr>"; name must not be null.
  NamedException(const char* name, const char* message);
  NamedException(const char* name, const std::string& message) : NamedException(name, message.c_str()) {}
  ~NamedException() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::string message_;
};

class InvalidConfigException : public NamedException {
 public:
  explicit InvalidConfigException(const std::string& message) : NamedException("InvalidConfigException", message) {}
};

class ModuleInitException : public NamedException {
 public:
  explicit ModuleInitException(const std::string& message) : NamedException("ModuleInitException", message) {}
};

class SignalException : public NamedException {
 public:
  explicit SignalException(const std::string& message) : NamedException("SignalException", message) {}
};

// Raised by the work queue when its counts disagree with its lists.
class Exception : public std::exception {
 public:
  explicit Exception(const char* message) : message_(message ? message : "<unexpected nullptr>") {}
  explicit Exception(const std::string& message) : message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
