// Node record, in order (little-endian):
//   feature bits (BitStore wire form), name (string padded to 4),
//   unless no_nics: u32 NIC count + NIC records in the main format,
//     with sync_nics: u32 count + records in the sync format,
//   u32 version_word, with version_info: version string (unpadded),
//   u32 numeric id, u16 UDP port, u16 TCP port, u8 node type,
//   with extra_strings: two unpadded strings, with client_identity: string, u32, uuid string,
//   zero padding to a multiple of 8 bytes counted from the record's first byte.
// Main NIC format: 1 with ipv6, +2 with nic_state, +8 with nic_link_layer, +4 with
// extended_nic_form. Sync format: 1, +2 with nic_state, +8 with nic_link_layer.
// Node list: u32 count, u32 reserved 0, the records.
#include "common/nodes/NodeRecordCodec.h"

#include <cstring>

#include "common/net/message/EncDec.h"
#include "common/net/sock/NetworkCard.h"
#include "common/nodes/Node.h"
#include "common/nodes/NodeConnPool.h"

namespace nicrecord {

namespace {

constexpr uint32_t kExtendedMarker = 0xFFFFFFFF;
// The smallest record: IPv4 address, name, type and padding.
constexpr uint32_t kMinRecordLen = 4 + NicAddress::kNameSize + 4;

void PutNameAndType(const NicAddress& nic, Encoder& enc) {
  // Zero-padded and always terminated on the wire, whatever the stored name's length.
  char name[NicAddress::kNameSize] = {};
  const char* stored = nic.name();
  std::memcpy(name, stored, ::strnlen(stored, NicAddress::kNameSize - 1));
  enc.PutBlock(name, sizeof(name));
  enc.Put(static_cast<uint8_t>(nic.type));
  enc.Skip(3);
}

void GetNameAndType(NicAddress& nic, Decoder& dec) {
  char name[NicAddress::kNameSize] = {};
  dec.GetBlock(name, sizeof(name));
  name[NicAddress::kNameSize - 1] = '\0';
  nic.set_name(name);
  uint8_t type = 0;
  dec.Get(type);
  nic.type = static_cast<NicAddrType>(type);
  dec.Skip(3);
}

}  // namespace

bool EncodeFmt(uint32_t format, const NicAddress& nic, Encoder& enc) {
  if (format & (kFmtExtended | kFmtIpv6)) {
    enc.Put(static_cast<uint32_t>((format & kFmtExtended) ? kExtendedMarker : static_cast<uint32_t>(nic.mark)));
    enc.Put(static_cast<uint8_t>(nic.ip.IsIpv6() ? 1 : 0));
    enc.Skip(3);
    uint8_t addr[16] = {};
    std::memcpy(addr, nic.ip.addr, nic.ip.IsIpv6() ? 16 : 4);
    enc.PutBlock(addr, sizeof(addr));
  } else {
    if (nic.ip.IsIpv6()) return false;
    enc.PutBlock(nic.ip.addr, 4);
  }
  PutNameAndType(nic, enc);
  if (format & kFmtState) enc.Put(static_cast<uint32_t>(nic.state()));
  if (format & kFmtLinkLayer) enc.Put(static_cast<uint32_t>(nic.link_layer()));
  return true;
}

void DecodeFmt(uint32_t format, NicAddress& nic, Decoder& dec) {
  bool wide = false;
  if (format & (kFmtExtended | kFmtIpv6)) {
    uint32_t first = 0;
    dec.Get(first);
    if ((format & kFmtExtended) && first != kExtendedMarker) {
      IpAddr v4;
      // The word's wire bytes are the address in network order.
      uint8_t raw[4];
      for (int i = 0; i < 4; ++i) raw[i] = static_cast<uint8_t>(first >> (8 * i));
      std::memcpy(v4.addr, raw, 4);
      nic.ip = v4;
    } else {
      if (!(format & kFmtExtended)) nic.mark = static_cast<int32_t>(first);
      wide = true;
    }
  }
  if (wide) {
    uint8_t family = 0;
    dec.Get(family);
    dec.Skip(3);
    uint8_t addr[16] = {};
    dec.GetBlock(addr, sizeof(addr));
    if (family > 1) {
      dec.Fail();
      return;
    }
    IpAddr ip;
    ip.family = family == 1 ? IpAddr::kFamilyIpv6 : IpAddr::kFamilyIpv4;
    std::memcpy(ip.addr, addr, family == 1 ? 16 : 4);
    nic.ip = ip;
  } else if (!(format & (kFmtExtended | kFmtIpv6))) {
    IpAddr v4;
    dec.GetBlock(v4.addr, 4);
    nic.ip = v4;
  }
  GetNameAndType(nic, dec);
  if (format & kFmtState) {
    uint32_t state = 0;
    dec.Get(state);
    nic.set_state(static_cast<int32_t>(state));
  }
  if (format & kFmtLinkLayer) {
    uint32_t link = 0;
    dec.Get(link);
    nic.set_link_layer(static_cast<int32_t>(link));
  }
}

void EncodeList(uint32_t format, const std::list<NicAddress>& nics, Encoder& enc) {
  uint32_t count_pos = enc.position();
  enc.Put(static_cast<uint32_t>(0));
  uint32_t count = 0;
  for (const NicAddress& nic : nics) {
    if (EncodeFmt(format, nic, enc)) ++count;
  }
  enc.PatchU32(count_pos, count);
}

void DecodeList(uint32_t format, std::list<NicAddress>& out, Decoder& dec) {
  out.clear();
  uint32_t count = 0;
  dec.Get(count);
  if (!dec.Good()) return;
  if (static_cast<uint64_t>(count) * kMinRecordLen > dec.Remaining()) {
    dec.Fail();
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    NicAddress nic;
    DecodeFmt(format, nic, dec);
    if (!dec.Good()) return;
    out.push_back(nic);
  }
}

}  // namespace nicrecord

namespace {

uint32_t MainFormat(const NodeRecordFlags& f) {
  uint32_t fmt = 0;
  if (f.ipv6) fmt |= nicrecord::kFmtIpv6;
  if (f.nic_state) fmt |= nicrecord::kFmtState;
  if (f.nic_link_layer) fmt |= nicrecord::kFmtLinkLayer;
  if (f.extended_nic_form) fmt |= nicrecord::kFmtExtended;
  return fmt;
}

uint32_t SyncFormat(const NodeRecordFlags& f) {
  uint32_t fmt = nicrecord::kFmtIpv6;
  if (f.nic_state) fmt |= nicrecord::kFmtState;
  if (f.nic_link_layer) fmt |= nicrecord::kFmtLinkLayer;
  return fmt;
}

constexpr uint32_t kRecordAlign = 8;

}  // namespace

void Node::EncodeNode(Node& node, const NodeRecordFlags& flags, Encoder& enc) {
  uint32_t start = enc.position();
  std::list<NicAddress> nics;
  if (node.conn_pool()) nics = node.conn_pool()->nic_list();
  if (!flags.ipv6) nics = NetworkCard::nic_list_ipv4_only(nics);

  BitStore features = node.feature_flags();
  enc % features % encdec::Str(node.name(), 4);
  if (!flags.no_nics) {
    if (flags.extended_nic_form) {
      std::list<NicAddress> whole;
      if (node.conn_pool()) whole = node.conn_pool()->nic_list();
      nicrecord::EncodeList(MainFormat(flags), whole, enc);
    } else {
      nicrecord::EncodeList(MainFormat(flags), nics, enc);
    }
    if (flags.sync_nics) {
      std::list<NicAddress> sync;
      if (node.sync_pool()) sync = node.sync_pool()->nic_list();
      nicrecord::EncodeList(SyncFormat(flags), sync, enc);
    }
  }
  enc.Put(node.version_code());
  if (flags.version_info) {
    const std::string version = node.version_str();
    enc % encdec::Str(version, 1);
  }
  enc.Put(node.num_id());
  enc.Put(node.port_udp());
  enc.Put(node.port_tcp());
  enc.Put(static_cast<uint8_t>(node.node_type()));
  if (flags.extra_strings || flags.client_identity) {
    const ExtraTexts extra = node.extra_texts();
    if (flags.extra_strings) enc % encdec::Str(extra.extra_text_1, 1) % encdec::Str(extra.extra_text_2, 1);
    if (flags.client_identity) {
      enc % encdec::Str(extra.extra_text_3, 1);
      enc.Put(extra.extra_value);
      enc % encdec::Str(extra.uuid, 1);
    }
  }
  uint32_t len = enc.position() - start;
  if (len % kRecordAlign) enc.Skip(kRecordAlign - len % kRecordAlign);
}

void Node::EncodeVec(const std::vector<std::shared_ptr<Node>>& nodes, const NodeRecordFlags& flags, Encoder& enc) {
  enc.Put(static_cast<uint32_t>(nodes.size()));
  enc.Put(static_cast<uint32_t>(0));
  for (const auto& n : nodes) EncodeNode(*n, flags, enc);
}

Decoder& Node::DecodeVec(std::vector<std::shared_ptr<Node>>& nodes, const NodeRecordFlags& flags, Decoder& dec) {
  uint32_t count = 0;
  uint32_t reserved = 0;
  dec.Get(count);
  dec.Get(reserved);
  if (!dec.Good()) return dec;
  nodes.clear();
  while (nodes.size() < count) {
    uint32_t start = dec.position();
    BitStore features;
    std::string name;
    dec % features % encdec::Str(name, 4);
    std::list<NicAddress> nics;
    std::list<NicAddress> sync;
    if (!flags.no_nics) {
      nicrecord::DecodeList(MainFormat(flags), nics, dec);
      if (flags.sync_nics) nicrecord::DecodeList(SyncFormat(flags), sync, dec);
    }
    uint32_t version_code = 0;
    std::string version;
    uint32_t id = 0;
    uint16_t port_udp = 0;
    uint16_t port_tcp = 0;
    uint8_t type = 0;
    dec.Get(version_code);
    if (flags.version_info) dec % encdec::Str(version, 1);
    dec.Get(id);
    dec.Get(port_udp);
    dec.Get(port_tcp);
    dec.Get(type);
    ExtraTexts extra;
    if (flags.extra_strings) dec % encdec::Str(extra.extra_text_1, 1) % encdec::Str(extra.extra_text_2, 1);
    if (flags.client_identity) {
      dec % encdec::Str(extra.extra_text_3, 1);
      dec.Get(extra.extra_value);
      dec % encdec::Str(extra.uuid, 1);
    }
    if (!dec.Good()) return dec;

    auto node = std::make_shared<Node>(name, id, port_udp, port_tcp, nics, flags.sync_nics ? &sync : nullptr);
    node->set_node_type(static_cast<NodeType>(type));
    node->SetVersion(version_code, flags.version_info ? version : std::string());
    node->SetFeatureFlags(&features);
    if (flags.extra_strings || flags.client_identity) node->set_extra_texts(extra);
    nodes.push_back(std::move(node));

    uint32_t len = dec.position() - start;
    if (len % kRecordAlign) dec.Skip(kRecordAlign - len % kRecordAlign);
  }
  return dec;
}
