// One setting of a node kind: its key, its default text and its current value, with the parse,
// check and print rules of its value type. Items are plain members of the configuration object;
// the key tables build a fresh item, assign it into the member and enter the member's address in
// the object's key registry. An item never registers itself, and no item is ever destroyed through
// a base pointer (hence no virtual destructor).
//
// Static items (StaticConfig<T>) are written only on the start-up thread and never change once
// start-up has ended. Dynamic items (DynamicConfig<T>) keep their values in atomics, so any thread
// sees a run-time change at once; the item itself takes no lock.
//
// The template members are defined in ConfigItem.cpp and instantiated there for exactly the types
// the key tables use:
//   StaticConfig:  int, unsigned short, unsigned int, unsigned long, bool, std::string, std::set<int>
//   DynamicConfig: int, long, unsigned int, unsigned long, double, bool
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "common/toolkit/OrvuErr.h"

// How an item's text is read.
enum CfgInType : int32_t {
  kCfgInNormal = 0,  // plain text
  kCfgInHuman = 1,   // size text: digits and an optional K/M/G/T/P/E (powers of 1024)
};

namespace cfg {

// The parse without a converter: a string stream reads T from the text (from the decimal byte
// count for kCfgInHuman, from "1"/"0" for bool). Never fails: a text without a leading number
// gives 0, a number beyond T's range gives T's limit, trailing characters are ignored.
// std::string takes the text unchanged; std::set<int> reads a list such as "1,3-5,8".
template <typename T>
void Convert(const std::string& text, T& out, CfgInType kind);

// The start-up check of a text for the parse above: the empty text when Convert takes it as it
// is meant (a whole number within T's range, a size with a known unit that fits T, a boolean
// word, a list of numbers), else why not. The empty text is taken (it has always meant 0).
template <typename T>
std::string CheckText(const std::string& text, CfgInType kind);

// Removes the leading zeros of a number text: "007" -> "7", "000" -> "0", "00K" -> "0K";
// a text that does not begin with '0' (also "0x1") is unchanged.
void RemovePrefixZeroText(std::string& text);
template <typename T>
void RemovePrefixZero(std::string& text) {
  RemovePrefixZeroText(text);
}

}  // namespace cfg

class ConfigItem {
 public:
  ConfigItem() = default;
  ConfigItem(std::string k, std::string d) : key(std::move(k)), default_value(std::move(d)) {}

  virtual std::string Key() const = 0;
  virtual std::string Default() const = 0;
  virtual std::string StrVal() const = 0;
  // strict: a text the converter refuses throws InvalidConfigException instead of answering
  // InvalidArgument. changed (may be null) is written only by dynamic items, only on success.
  virtual OrvuErr InitStr(std::string text, bool strict, bool* changed) = 0;
  // Whether text is acceptable; may rewrite it into its normal form. Never changes the item.
  virtual bool FormatCheck(std::string& text) const = 0;
  // Why the plain parse would not take text as written (empty when it does, and always for an
  // item with a converter, which judges the text itself).
  virtual std::string CheckText(const std::string& text) const = 0;
  // Run-time change; static items answer NotSupported.
  virtual OrvuErr SetStr(std::string text, bool* changed);
  virtual bool IsChanging() const { return false; }
  virtual bool IsDynamic() const { return false; }
  virtual void Sync() {}

  std::string key;
  std::string default_value;

 protected:
  ~ConfigItem() = default;
  ConfigItem(const ConfigItem&) = default;
  ConfigItem& operator=(const ConfigItem&) = default;
};

template <typename T>
class BaseConfig : public ConfigItem {
 public:
  using ConvertFn = std::function<bool(std::string&, T&)>;

  BaseConfig() = default;
  BaseConfig(std::string k, std::string d, CfgInType kind, ConvertFn fn)
      : ConfigItem(std::move(k), std::move(d)), in_type(kind), convert_fn(std::move(fn)) {}

  std::string Key() const override { return key; }
  std::string Default() const override { return default_value; }
  std::string StrVal() const override;
  bool FormatCheck(std::string& text) const override;
  std::string CheckText(const std::string& text) const override;
  virtual T Val() const = 0;

  // Parses text into out: the converter when there is one (a refusal throws in strict mode,
  // otherwise answers InvalidArgument), else cfg::Convert, which cannot fail.
  OrvuErr Convert(T& out, std::string& text, bool strict) const;

  CfgInType in_type = kCfgInNormal;
  ConvertFn convert_fn;

 protected:
  ~BaseConfig() = default;
  BaseConfig(const BaseConfig&) = default;
  BaseConfig& operator=(const BaseConfig&) = default;
  // Swaps key and default text with the source, takes over kind and converter; the value stays.
  BaseConfig& operator=(BaseConfig&& other) noexcept;
};

template <typename T>
class StaticConfig final : public BaseConfig<T> {
 public:
  using typename BaseConfig<T>::ConvertFn;

  StaticConfig() : value() {}
  StaticConfig(std::string k, std::string d, CfgInType kind = kCfgInNormal, ConvertFn fn = {});
  StaticConfig(const StaticConfig&) = delete;
  StaticConfig& operator=(const StaticConfig&) = delete;
  StaticConfig& operator=(StaticConfig&& other) noexcept;
  ~StaticConfig() = default;

  OrvuErr InitStr(std::string text, bool strict, bool* changed) override;
  T Val() const override { return value; }
  // Start-up only: no conversion, no check, no lock.
  virtual void SetUnlocked(T v) { value = std::move(v); }

  T value;
};

template <typename T>
class DynamicConfig final : public BaseConfig<T> {
 public:
  using typename BaseConfig<T>::ConvertFn;

  DynamicConfig() : value(T()), synced_value(T()), set_value(T()) {}
  DynamicConfig(std::string k, std::string d, CfgInType kind = kCfgInNormal, ConvertFn fn = {});
  DynamicConfig(const DynamicConfig&) = delete;
  DynamicConfig& operator=(const DynamicConfig& other);
  ~DynamicConfig() = default;

  OrvuErr InitStr(std::string text, bool strict, bool* changed) override;
  OrvuErr SetStr(std::string text, bool* changed) override { return InitStr(std::move(text), false, changed); }
  bool IsChanging() const override;
  bool IsDynamic() const override { return true; }
  void Sync() override;
  T Val() const override { return value.load(); }

  // From now on Sync keeps synced_value, so IsChanging reports changes since the last Sync.
  void EnableDelayDisplay();

  std::atomic<T> value;         // effective value; the configuration may store a derived value
  std::atomic<T> synced_value;  // value as of the last Sync (kept only with delay_display)
  std::atomic<T> set_value;     // last value parsed from a text
  bool delay_display = false;
};

extern template class BaseConfig<int>;
extern template class BaseConfig<long>;
extern template class BaseConfig<unsigned short>;
extern template class BaseConfig<unsigned int>;
extern template class BaseConfig<unsigned long>;
extern template class BaseConfig<double>;
extern template class BaseConfig<bool>;
extern template class BaseConfig<std::string>;
extern template class BaseConfig<std::set<int>>;

extern template class StaticConfig<int>;
extern template class StaticConfig<unsigned short>;
extern template class StaticConfig<unsigned int>;
extern template class StaticConfig<unsigned long>;
extern template class StaticConfig<bool>;
extern template class StaticConfig<std::string>;
extern template class StaticConfig<std::set<int>>;

extern template class DynamicConfig<int>;
extern template class DynamicConfig<long>;
extern template class DynamicConfig<unsigned int>;
extern template class DynamicConfig<unsigned long>;
extern template class DynamicConfig<double>;
extern template class DynamicConfig<bool>;
