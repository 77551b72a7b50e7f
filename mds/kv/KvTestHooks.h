// Fault injection of test builds (ORVU_TEST_HOOKS): the end-to-end tests make the real server's
// database fail in chosen ways through environment variables. In other builds every hook
// answers "no fault" and reads nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kv::testhooks {

// ORVU_TEST_MDS_IUSED: the number of inodes in use that the op-log bound compares with, so a
// test reaches the bound with a few hundred changes. False (use the file system's) when unset.
bool InodesUsedOverride(uint64_t* iused);
// ORVU_TEST_OPLOG_FAIL_FILE: while the named file exists, every op-log write fails as a write
// to a failing disk would.
bool FailOpLogWrite();
// ORVU_TEST_DB_EIO_FILE: while a file of that name exists next to the database directory
// db_path (in the server's metadata directory, so each server of a pair has its own), every
// merge and batch write of that database fails with an I/O error, as on a failing disk.
bool FailDbWrite(const std::string& db_path);
// A unit test's hold on a batch write after it took the deferred deletes it carries and before
// it writes (LocalKV::WriteBatch), so that a race test can write meanwhile. Set and cleared by
// the test while no write runs.
void SetBeforeBatchWrite(std::function<void()> hook);
void BeforeBatchWrite();

}  // namespace kv::testhooks
