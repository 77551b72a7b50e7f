// The stripe pattern a requester names for a new file (MkFileWithPatternMsg): the pattern block
// of StripePattern's codec, except that a chunk size of 0 decodes too, so that the request's
// handler refuses it with its own answer (a chunk size below the minimum) instead of the
// message layer dropping the connection. Stored records keep refusing a chunk size of 0.
#pragma once

#include <memory>

#include "common/net/message/PayloadFields.h"
#include "common/net/message/StripePattern.h"

class Decoder;
class Encoder;

namespace encdec {

// A new pattern owned by the caller, or null with the decoder failed.
StripePattern* DecodeRequestedPattern(Decoder& dec);

template <class P>
struct RequestedPatternRef {
  P& p;
};
inline RequestedPatternRef<const std::unique_ptr<StripePattern>> RequestedPattern(
    const std::unique_ptr<StripePattern>& p) {
  return {p};
}
inline RequestedPatternRef<std::unique_ptr<StripePattern>> RequestedPattern(std::unique_ptr<StripePattern>& p) {
  return {p};
}
inline Encoder& operator%(Encoder& enc, RequestedPatternRef<const std::unique_ptr<StripePattern>> r) {
  return enc % Pattern(r.p);
}
inline Decoder& operator%(Decoder& dec, RequestedPatternRef<std::unique_ptr<StripePattern>> r) {
  r.p.reset(DecodeRequestedPattern(dec));
  return dec;
}

}  // namespace encdec
