// Feeds arbitrary bytes to the message parser and to every codec form, as a peer could send
// them. Accepted messages must re-encode cleanly, and measuring must agree with writing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "common/net/message/AbstractNetMessageFactory.h"
#include "common/net/message/BitStore.h"
#include "common/net/message/EncDec.h"
#include "common/net/message/MirroredPayloadFrame.h"
#include "common/net/message/NetMessageFamilies.h"
#include "common/net/message/SimpleMsg.h"

namespace {

struct Item {
  uint16_t id = 0;
  uint64_t size = 0;
  std::string name;

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->id % obj->size % encdec::Str(obj->name, 4);
  }
};

// A mirrored request with one of each field kind.
class EveryFieldMsg : public MirroredMessageBase<EveryFieldMsg> {
 public:
  static constexpr uint16_t kMsgType = 2037;
  EveryFieldMsg() : MirroredMessageBase(kMsgType) {}
  uint16_t GetFeatureMask() const override { return 0xFFFF; }

  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % obj->flag % obj->count % encdec::Str(obj->name, 1) % obj->strings % encdec::Collection<true>(obj->items) %
        encdec::Collection<false>(obj->bytes) % encdec::Map(obj->ids) % obj->features % obj->names;
  }

  bool flag = false;
  uint32_t count = 0;
  std::string name;
  std::list<std::string> strings;
  std::vector<Item> items;
  std::vector<uint8_t> bytes;
  std::map<uint32_t, uint64_t> ids;
  BitStore features;
  std::set<std::string> names;
};

class AckedMsg : public AcknowledgeableMsgEncDec<AckedMsg> {
 public:
  AckedMsg() : AcknowledgeableMsgEncDec(1070) {}
  template <class This, class Ctx>
  static void Encode(This obj, Ctx& ctx) {
    ctx % encdec::Str(obj->ack_id_, 1);
  }
};

}  // namespace

namespace {

class FuzzFactory : public AbstractNetMessageFactory {
 public:
  using AbstractNetMessageFactory::CreateMessage;
  std::unique_ptr<NetMessage> CreateMessage(unsigned short type) override {
    if (auto reply = CreateResponseMessage(type)) return reply;
    if (type == EveryFieldMsg::kMsgType) return std::make_unique<EveryFieldMsg>();
    if (type == 1070) return std::make_unique<AckedMsg>();
    return std::make_unique<SimpleMsg>(0);
  }
};


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* buf = reinterpret_cast<const char*>(data);
  static FuzzFactory factory;

  // As a whole received message.
  std::unique_ptr<NetMessage> msg = factory.CreateMessage(buf, size);
  if (msg->msg_type() != 0) CheckReencode(*msg);

  // As the payload of every kind of message, under both compat modes; the first byte picks the type.
  if (size > 0) {
    static const unsigned short kTypes[] = {EveryFieldMsg::kMsgType, 1070, 4009, 1030, 2024, 3010, 1042};
    NetMessageHeader h;
    h.msg_type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
    h.compat_flags = (data[0] & 0x80) ? 3 : 1;
    std::unique_ptr<NetMessage> m = factory.CreateMessage(&h, buf + 1, size - 1);
    if (m->msg_type() != 0) CheckReencode(*m);
  }

  // Raw record forms.
  {
    Decoder dec(buf, size);
    BitStore bits;
    bits.Encode(dec);
    std::vector<std::string> strings;
    dec % strings;
    std::vector<Item> items;
    dec.GetCollection<true>(items);
    const char* view = nullptr;
    uint32_t viewLen = 0;
    dec % encdec::RawStringDec{view, viewLen, 4};
    if (dec.Good() && viewLen != 0 && (view < buf || view + viewLen > buf + size)) __builtin_trap();
  }
  return 0;
}
