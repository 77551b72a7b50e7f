// The RocksDB option members of LocalKV. Included only by the database units, so that RocksDB
// headers stay out of the headers the rest of the server includes.
#pragma once

#include <rocksdb/options.h>

#include <vector>

#include "mds/kv/LocalKV.h"

struct LocalKV::Options {
  rocksdb::Options options;  // database-wide part and the base column-family options
  rocksdb::WriteOptions write_options;
  std::vector<rocksdb::ColumnFamilyDescriptor> cf_descriptors;
};
