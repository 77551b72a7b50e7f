// The plain reply families: no payload, one integer, one string, an integer and a string.
// Layouts (each preceded by the u32 compat word when kCompatFlagLeadingWord is set, except
// SimpleMsg, whose payload is always empty and always decodes):
//   SimpleIntMsg: u32 value          SimpleInt64Msg: u64 value      SimpleUInt16Msg: u16 value
//   SimpleStringMsg: string field of alignment 1
//   SimpleIntStringMsg: u32 value, then a string field of alignment 1
// Received strings are views into the receive buffer, which must outlive the message; strings
// given to a constructor are owned by the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/net/message/NetMessageFamilies.h"

class SimpleMsg : public NetMessage {
 public:
  explicit SimpleMsg(uint16_t type) : NetMessage(type) {}
  void EncodePayload(Encoder&) const override {}
  bool DecodePayload(const char*, size_t) override { return true; }
};

class SimpleIntMsg : public NetMessageEncDec<SimpleIntMsg> {
 public:
  explicit SimpleIntMsg(uint16_t type, uint32_t value = 0) : NetMessageEncDec(type), value_(value) {}
  uint32_t value() const { return value_; }
  void set_value(uint32_t v) { value_ = v; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value_;
  }

 private:
  uint32_t value_;
};

class SimpleInt64Msg : public NetMessageEncDec<SimpleInt64Msg> {
 public:
  explicit SimpleInt64Msg(uint16_t type, uint64_t value = 0) : NetMessageEncDec(type), value_(value) {}
  uint64_t value() const { return value_; }
  void set_value(uint64_t v) { value_ = v; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value_;
  }

 private:
  uint64_t value_;
};

class SimpleUInt16Msg : public NetMessageEncDec<SimpleUInt16Msg> {
 public:
  explicit SimpleUInt16Msg(uint16_t type, uint16_t value = 0) : NetMessageEncDec(type), value_(value) {}
  uint16_t value() const { return value_; }
  void set_value(uint16_t v) { value_ = v; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value_;
  }

 private:
  uint16_t value_;
};

// A string member that is either owned or a view into a receive buffer.
class MsgStringField {
 public:
  MsgStringField() = default;
  explicit MsgStringField(std::string s) : owned_(std::move(s)), str_(owned_.data()), len_(static_cast<uint32_t>(owned_.size())) {}
  MsgStringField(const MsgStringField& o) { *this = o; }
  MsgStringField& operator=(const MsgStringField& o) {
    if (this == &o) return *this;
    owned_ = o.owned_;
    if (o.str_ == o.owned_.data()) {
      str_ = owned_.data();
    } else {
      str_ = o.str_;
    }
    len_ = o.len_;
    return *this;
  }
  std::string_view view() const { return std::string_view(str_, len_); }

  friend Encoder& operator%(Encoder& enc, const MsgStringField& f) {
    return enc % encdec::RawStringEnc{f.str_, f.len_, 1};
  }
  friend Decoder& operator%(Decoder& dec, MsgStringField& f) {
    f.owned_.clear();
    f.str_ = "";
    f.len_ = 0;
    return dec % encdec::RawStringDec{f.str_, f.len_, 1};
  }

 private:
  std::string owned_;
  const char* str_ = "";
  uint32_t len_ = 0;
};

class SimpleStringMsg : public NetMessageEncDec<SimpleStringMsg> {
 public:
  explicit SimpleStringMsg(uint16_t type, std::string value = {}) : NetMessageEncDec(type), value_(std::move(value)) {}
  std::string_view value() const { return value_.view(); }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->value_;
  }

 private:
  MsgStringField value_;
};

class SimpleIntStringMsg : public NetMessageEncDec<SimpleIntStringMsg> {
 public:
  SimpleIntStringMsg(uint16_t type, uint32_t intValue = 0, std::string strValue = {})
      : NetMessageEncDec(type), int_value_(intValue), str_value_(std::move(strValue)) {}
  uint32_t int_value() const { return int_value_; }
  std::string_view str_value() const { return str_value_.view(); }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->int_value_ % obj->str_value_;
  }

 private:
  uint32_t int_value_;
  MsgStringField str_value_;
};
