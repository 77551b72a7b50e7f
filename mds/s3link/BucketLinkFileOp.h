// One operation on the chunks of one linked file, and its merged outcome: what
// BucketLinkOps::OperateFileChunks is asked to do and what it found. A plain value that owns its
// strings and its list.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "common/toolkit/OrvuErr.h"
#include "mds/tiering/s3io/Context.h"

namespace s3link {

// The operation codes of the chunk requests (the op of BucketLinkChunkOpMsg).
enum ChunkOpType : uint32_t {
  kChunkOpImport = 1,         // one request per chunk, in batches: fill the chunk from the object
  kChunkOpUploadPart = 2,     // one request per chunk, in batches: upload the chunk as a part
  kChunkOpCheckScope = 3,     // one request per target
  kChunkOpCheckExported = 4,  // one request per target
  kChunkOpDontUpload = 5,     // one request per target
};

struct BucketLinkFileOp {
  uint32_t op = kChunkOpImport;
  int64_t chunk_start = 0;  // first chunk of the next batch (codes 1 and 2)
  int64_t chunk_count = 1;  // chunks per batch (codes 1 and 2), at least 1
  uint8_t eof = 0;          // a batch reached the file's last chunk
  uint8_t eof_upload = 0;   // set together with eof, for the multipart upload
  std::string upload_id;    // empty: no multipart upload
  std::string key;          // the object key
  std::list<tiering::JointPutCompletedPart> parts;  // as the storage servers reported them, in reply order
  uint8_t in_scope = 0;
  uint8_t exported = 1;
  OrvuErr err = OrvuErr::OK;
};

}  // namespace s3link
