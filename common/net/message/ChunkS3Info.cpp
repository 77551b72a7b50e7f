#include "common/net/message/ChunkS3Info.h"

#include <fmt/format.h>

std::string ChunkS3Info::ToStr() const { return fmt::format("s3i={} s3off={}", file.ToStr(), s3off); }
