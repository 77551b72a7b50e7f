/*
 * Renders the settings as a Markdown table and helps keep it in step with the code. Markdown walks
 * the registry of a fresh MetaConfig for keys, defaults and run-time flags and joins each key with
 * its hand-written text from Meanings. Undocumented and UnknownDocumented compare the two key
 * sets, one in each direction. Section and Replace read or swap the part of a document between two
 * markers, which both find through Bounds. The only state kept between calls is the constant map
 * of meanings.
 */
#include "common/config/ConfigReference.h"

#include <algorithm>

#include "common/config/MetaConfig.h"

namespace cfgref {

namespace {

// Cells must not break the table.
std::string Cell(std::string text) {
  // A '|' would end the cell and a line break would end the row, so "a|b" becomes "a\|b" and a
  // line break becomes a blank. Other characters pass unchanged, backticks among them, so a
  // meaning may hold inline code.
  std::string out;
  for (char c : text) {
    // Texts must come in unescaped: one that already holds "\|" would leave with two backslashes
    // before the bar.
    if (c == '|') out += "\\|";
    else if (c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

}  // namespace

// The source of the Meaning column, looked up by the setting's exact key. A new setting needs an
// entry here, and a removed or renamed one must lose or change its entry. The two comparison
// functions below look at keys only, so they do not notice a text that has stopped matching the
// code. Numbers in the texts are typed by hand: the 2000 ms given for interval_update_osd_states
// rests on a time-out of 30 s (30 × 1000 / 15 = 2000) and has to follow if that default changes.
const std::map<std::string, std::string>& Meanings() {
  // Built on the first call and kept until the program ends; the language runs this initialization
  // once even when several threads arrive together, and the const map can then be read without a
  // lock. The map sorts by key, so the order of entries here has no effect. A key listed twice
  // keeps only one of its texts, without an error. Adjacent string literals join with nothing
  // between them, so a text split over lines needs its own blank at the break.
  static const std::map<std::string, std::string> meanings = {
      {"cfg_file",
       "Path of the configuration file that loading reads after the command line; start is refused while the same path with \".tmpfile\" appended exists."},
      {"log_level",
       "Level of the process log: 0 FATAL, 1 ERR, 2 WARN, 3 INFO, 4 DBG, 5 CTX; changes at run time take effect at once."},
      {"log_file",
       "Process log file of the metadata server."},
      {"conn_mgr_port",
       "TCP port of the management nodes."},
      {"conn_mgr_port_udp",
       "UDP port of the management nodes."},
      {"conn_mds_port",
       "TCP port of the metadata servers; this server listens on it."},
      {"conn_mds_port_udp",
       "UDP port of the metadata servers; this server's datagram server uses it."},
      {"conn_oss_port",
       "TCP port of the storage servers."},
      {"conn_oss_port_udp",
       "UDP port of the storage servers."},
      {"conn_agent_port_udp",
       "UDP port of the agent nodes."},
      {"conn_client_port_udp_base",
       "Base UDP port of the clients."},
      {"conn_user_port_udp_base",
       "Base UDP port of user-level clients."},
      {"conn_user_port_udp_shift",
       "Shift that goes with `conn_user_port_udp_base`."},
      {"nr_conn_socks_pernode",
       "Most sockets in one node's connection pool; raised at the end of loading to fit the listener and worker counts."},
      {"conn_fallback_secs",
       "Connection fall-back time in seconds, read by the node connection pools when they take a socket back."},
      {"rdma_buf_size",
       "Size in bytes of one RDMA buffer; applied before connecting and when accepting."},
      {"rdma_buf_num",
       "Number of RDMA buffers of one connection; applied before connecting and when accepting."},
      {"tcp_buf_size",
       "Socket buffer size in bytes of outgoing pool connections, the accept sockets and the datagram server socket."},
      {"rdma_tos",
       "Type of service of the RDMA connections of the node connection pools, passed on as one byte."},
      {"conn_subnet_filter_file",
       "File of the networks the node may use; read during network set-up."},
      {"conn_ip_whitelist_file",
       "File of the peer addresses allowed to connect; read during network set-up."},
      {"conn_ip_whitelist",
       "Allowed peer addresses given in the setting itself; the metadata server does not read it."},
      {"conn_auth_file",
       "Channel-authentication file; loading computes its hash at the end, and the channel authentication of peers uses it."},
      {"conn_rdma_excluded_ips",
       "Addresses left out of RDMA; read during network set-up."},
      {"timeout_sock_send",
       "Send time-out in whole seconds set on every connected TCP socket of a node connection pool; 0 sets no time-out."},
      {"timeout_sock_recv",
       "Receive time-out in whole seconds set on the same sockets; 0 sets no time-out."},
      {"timeout_sock_conn_ms",
       "Connect time-out of TCP sockets in milliseconds."},
      {"timeout_recv_polling_ms",
       "Polling receive time-out in milliseconds; the metadata server does not read it."},
      {"rdma_timeout_ms",
       "Send and receive time-out of RDMA sockets in milliseconds."},
      {"rdma_conn_timeout_ms",
       "Connect time-out of RDMA sockets in milliseconds."},
      {"tcp_keep_idle_secs",
       "TCP keep-alive idle time in seconds, set with keep-alive on pool sockets."},
      {"tcp_keep_interval_secs",
       "TCP keep-alive probe interval in seconds."},
      {"tcp_keep_count",
       "TCP keep-alive probe count."},
      {"prefer_ipv6",
       "Prefer IPv6 addresses during network set-up."},
      {"enable_multi_channel",
       "Several channels per peer in the node connection pools. At start the application sets the value to true when it is false and several local addresses lie in one network, logging \"update enable_multi_channel value=true\"."},
      {"cluster_addr",
       "Addresses of the management nodes (comma-separated); the master's answer may rewrite it at run time."},
      {"zone_id",
       "Zone id of the node; the metadata server does not read it."},
      {"interval_update_osd_states",
       "Interval in seconds at which the two state-synchronisation loops refresh the storage-target states; 0 makes the interval `osd_down_timeout_sec` × 1000 / 15 milliseconds, 2000 ms with the metadata server's default."},
      {"timeout_osd_pending",
       "Pending time-out applied when the downloaded storage-target states and mirror groups are taken over."},
      {"local_ip",
       "Local address of the node; the metadata server does not read it."},
      {"local_node_id",
       "Numeric id of the node; the metadata server does not read it."},
      {"timeout_loop_sleep",
       "Pause in seconds between passes of the two state-synchronisation loops."},
      {"s3_aws_file_executor_nr",
       "Threads of the S3 client for whole-object transfers; this server sets 1 unless configured."},
      {"s3_aws_sfile_size",
       "Object size up to which a file is transferred in one piece; the converter reads a size text with 1024-based units and no upper limit."},
      {"s3_aws_multi_buffer_size",
       "Part buffer size of multipart transfers, from 1M to 1G inclusive; this server sets 5M unless configured."},
      {"s3_aws_multi_executor_nr",
       "Threads of the S3 client for multipart transfers; this server sets 1 unless configured."},
      {"s3_aws_client_max_connections",
       "Most connections of one S3 client; this server sets 16 unless configured."},
      {"s3_aws_client_request_timeout_ms",
       "Request time-out of the S3 client in milliseconds."},
      {"queue_threshold_ms",
       "Time in queue, in milliseconds, above which a request's timing line is logged at warning level; the worker hands it to each work item."},
      {"calc_threshold_ms",
       "Processing time in milliseconds above which the same line is logged at warning level."},
      {"etcd_user_name",
       "User name of the etcd client; the running server opens no etcd connection."},
      {"etcd_user_password",
       "Password of the etcd client; a credential, shown by key only in every printout."},
      {"resync_oplog_delay_ignore_readonly_io",
       "Read-only requests are exempt from the delay that an operation-log resync puts on queued requests."},
      {"rlimit_nofile",
       "Open-file limit to which the application raises the process limit at start. Each TCP connection holds one descriptor, and connections may hold all but an eighth of the limit (at least 64 descriptors, kept for the store, the logs and outgoing connections): a new connection beyond that is closed at once, and a WARN line gives the count (at most one line per 5 s)."},
      {"cidr_priority_file",
       "Network-plane YAML file, read at the end of loading into the network-plane map."},
      {"yaml_cfg_file",
       "YAML configuration file, read at the end of loading into the YAML root node."},
      {"nr_conn_listeners",
       "Number of stream listener threads (\"connlis\" and the listener number); changeable at run time."},
      {"nr_work_queues",
       "Number of normal work queues."},
      {"nr_workers",
       "Request workers in total: each normal work queue gets `nr_workers` divided by `nr_work_queues` workers, named \"w{}-\" with the queue index. 0: twice the online CPUs, at least 4, and three times that on a mirror group member, whose workers wait for the buddy's reply to every forwarded request."},
      {"nr_threads_control",
       "Workers of the control queue (\"control\")."},
      {"nr_threads_close",
       "Workers of the close queue (\"close\")."},
      {"nr_threads_comm",
       "Mirror-communication workers (\"commw\")."},
      {"nr_threads_s3_get",
       "Mirror-communication workers for S3 reads (\"s3getw\")."},
      {"nr_threads_s3_put",
       "Mirror-communication workers for S3 writes (\"s3putw\"); the S3 scan work also reads it."},
      {"nr_threads_unlink",
       "Mirror-communication workers for unlinks (\"unlinkw\")."},
      {"nr_threads_s3_unlink",
       "Mirror-communication workers for S3 unlinks (\"unlinks3w\")."},
      {"s3_flush_limit",
       "Workers of the S3 flush queue (\"s3w\")."},
      {"nr_bucketlink",
       "Workers of the bucket-link queue (\"linkw\")."},
      {"nr_threads_s3_scan",
       "Threads of the S3 scan work."},
      {"nr_parallel_strips_per_file",
       "Stripes of one file handled in parallel by S3 export and bucket-link work."},
      {"conn_comm_bufsize",
       "Buffer size in bytes of the mirror-communication workers and the S3 scan workers."},
      {"worker_bufsize",
       "Buffer size in bytes of every request worker."},
      {"enable_polling_mode",
       "Polling mode of the stream listeners."},
      {"enable_worker_numa_affinity",
       "Workers are started on NUMA nodes."},
      {"enable_listener_numa_affinity",
       "Stream listeners are started on NUMA nodes."},
      {"numa_zone_bind",
       "NUMA node the process binds to at start; the converter turns the empty text into -1 (no binding) and any other text into its integer value."},
      {"sync_ip_whitelist_file",
       "Address whitelist file of the sync network; read during network set-up."},
      {"mds_data_dir",
       "Metadata directory."},
      {"enable_client_xattr",
       "Clients may use extended attributes; when false, extended-attribute requests are refused as not supported."},
      {"enable_debug_delete_sessions",
       "Allows the debug command \"deletemetasessions\", which drops saved outcomes of mirrored requests."},
      {"enable_mds_record_read",
       "Allows administrative senders to read the raw record of a metadata file."},
      {"enable_client_acl",
       "ACLs take part in directory and file creation."},
      {"stripe_size",
       "Chunk size in bytes of the `Raid0Pattern` given to the root directory when the server creates a new root; 0 there means 524288."},
      {"stripe_count",
       "Default target count of the `Raid0Pattern` given to the root directory when the server creates a new root (see `stripe_size`); 0 there means 4."},
      {"meta_dir_cache_limit",
       "Capacity of the directory-inode cache."},
      {"lock_grant_wait_ms",
       "Wait in milliseconds between attempts to deliver a lock-grant notification."},
      {"lock_grant_nr_retries",
       "Attempts to deliver a lock-grant notification."},
      {"enable_user_msg_queue",
       "When set, the indirect work of every normal work queue waits in a `UserWorkContainer` (one queue per user id, served in turn) instead of one FIFO; the application installs it when it creates the queues."},
      {"nr_threads_treesync",
       "Tree-walk threads of a full resync."},
      {"nr_threads_logsync",
       "Replay threads of an operation-log resync."},
      {"enable_throttle_logsync",
       "Throttling of the operation-log resync dispatch."},
      {"nr_threads_stale_clean",
       "Threads of the stale-directory cleaners."},
      {"osd_down_timeout_sec",
       "Storage-target down time-out in seconds, read by the state-synchronisation loops; while `interval_update_osd_states` is 0 their refresh interval is this value × 1000 / 15 milliseconds."},
      {"sync_batch_size",
       "Batch size of the resync streams."},
      {"scan_batch_size",
       "Batch size of the database scans for disposal, the rmdir redo log, tiering statistics and S3 files."},
      {"s3_scan_wait_sec",
       "Wait in seconds of the S3 file iteration."},
      {"nr_threads_gc",
       "Workers of the disposal garbage collection."},
      {"nr_threads_s3_gc",
       "Workers of the S3 garbage collection (\"gcs3w\")."},
      {"nr_threads_redo",
       "Workers of the rmdir redo log (\"redow\")."},
      {"enable_redo_log",
       "Directory removal across servers writes the rmdir redo log."},
      {"gc_err_scan_interval_sec",
       "Interval in seconds of the garbage collector's scan of failed disposals."},
      {"dir_threshold",
       "Entry count from which a directory counts as large."},
      {"support_standby",
       "Standby groups are in use; the readers of inode and dentry records and two saved-outcome writers follow it."},
      {"enable_export_link_cf",
       "Accepted and shown; the metadata server does not read it."},
      {"master_switch_delay_ms",
       "Wait in milliseconds after becoming master before garbage collection, the redo log, tiering, bucket links and the bucket resync start their first pass."},
      {"enable_down_when_stop",
       "When the state-synchronisation thread ends, it reports the local node down to the master management node."},
      {"nr_max_gc_per_second",
       "Most disposals the garbage collector handles per second."},
      {"resync_oplog_worker_queue_size",
       "Queue size of each operation-log resync worker."},
      {"resync_oplog_distance_diff",
       "Operation-log distance used by the resync dispatch."},
      {"resync_oplog_check_interval_nr",
       "Number of entries between the checks of the resync dispatch."},
      {"resync_oplog_delay_io_ms",
       "Delay in milliseconds put on the workers' requests during an operation-log resync. While the log "
       "still grows faster than it is replayed, each look at it doubles the delay, up to 8 times this, and "
       "each look that finds it shorter halves it again."},
      {"clientstats_payload_limit",
       "Payload limit in bytes of the client statistics reply."},
      {"debug_resync_oplog_rpc_sleep_ms",
       "Pause in milliseconds before each operation-log entry is sent during a resync, for debugging; 0 means no pause."},
      {"lock_timeout_ms",
       "Time-out in milliseconds of the timed entry locks of mirrored requests that come from other metadata servers."},
      {"mirror_rpc_timeout_ms",
       "Longest time in milliseconds a mirror master waits for its secondary in one forwarded change, acknowledge notification or resync start, retries included; 0 counts as 1."},
      {"nr_threads_migrate",
       "Workers of the migrate queue."},
      {"msg_recv_timeout_ms",
       "Deadline in milliseconds from the first byte of a request on a stream connection to its last; a peer that has not sent the whole request by then is disconnected. 0 reads as 5000."},
      {"lock_id_max_len",
       "Longest lock id in bytes a lock request may carry; longer ones are refused with ArgumentTooLarge. Capped at what a grant datagram can carry, so a waiting request can always be told of its grant."},
      {"lock_waiters_per_client",
       "Most lock requests one client may have waiting, over all files and lock kinds; a request beyond it is answered QuantityExceeded instead of queued. 0 reads as 1."},
      {"listing_max_entries",
       "Most entries one directory listing returns, whatever larger maximum the client asks; the reply names the offset to continue from. 0 reads as 1."},
      {"listener_buffer_bytes",
       "Most bytes the stream listeners together hold for requests that have not arrived whole. A request that would need more waits, unread, until bytes are free, and is disconnected when msg_recv_timeout_ms runs out first; a request of up to 4 KiB is always read. 0 reads as 64m."},
      {"conn_unauth_max_msgs",
       "Most requests a connection may send before it has authenticated while conn_auth_file is set (only AuthChannel is served then); the connection is closed at the next one. 0 reads as 1."},
      {"conn_unauth_msg_max_len",
       "Longest request in bytes, header included, read from a connection that has not authenticated while conn_auth_file is set; a longer one closes the connection before its payload is read. 0 reads as 256."},
      {"conn_idle_timeout_sec",
       "Seconds a TCP connection may wait in a stream listener without a request before the listener closes it; counted as idle_closed in the debug command msgqueuestats. 0 never closes."},
      {"open_files_per_client",
       "Most files one client session may hold open; an open beyond it is answered QuantityExceeded before it changes anything (a truncating open cuts nothing, a create-and-open creates no file), with one WARN line limited per peer address. 0 reads as 1."},
      {"sessions_per_client_addr",
       "Most client sessions that requests from one peer address may create; a request that would create one more is answered QuantityExceeded (a mirrored one with the control reply 4009 of that code). Requests of other metadata servers, of the mirror buddy and of the server itself do not count. 0 reads as 1."},
      {"inode_full_ratio",
       "Share of used inodes from which the server counts as full."},
      {"space_full_ratio",
       "Share of used space from which the server counts as full."},
      {"gc_work_pause",
       "Pauses the disposal garbage collection."},
      {"enable_rof",
       "Accepted and shown; the metadata server does not read it."},
      {"gc_pefer_projquota_id",
       "Project quota id that the disposal scan prefers."},
      {"enable_rdma_send_notify_mode",
       "Notify mode of RDMA sends, read by the stream listeners."},
  };
  // Each call hands out the same map, so references and iterators taken from it stay good between
  // calls.
  return meanings;
}

// Gives the whole table, with one row per registered setting in the registry's order. A setting
// without an entry in Meanings still gets its row, with a blank last cell, so a forgotten text
// does not hide the setting.
std::string Markdown() {
  // Must live as long as the loop below, because the registry holds the addresses of items that
  // are members of this object.
  MetaConfig config;
  const std::map<std::string, std::string>& meanings = Meanings();
  // The second line is the separator that makes Markdown treat the first as a header. The rows
  // built below must keep these four cells in this order.
  std::string out = "| Key | Default | Changes at run time | Meaning |\n|---|---|---|---|\n";
  for (const auto& [key, item] : config.registry()) {
    // The default text as the key table wrote it, neither parsed nor replaced by a derived value:
    // a default of "0" appears as 0, whatever count is later worked out from it.
    const std::string def = item->Default();
    // Uses find because the map is const and the key may be absent; the end iterator leads to the
    // blank cell.
    auto meaning = meanings.find(key);
    // An empty default is spelled out as (empty), since two backticks with nothing between them
    // are not inline code. The third cell follows the kind of item, which also decides whether
    // SetStr is supported. A static setting k with default 0 and no meaning gives "| `k` | `0` |
    // no |  |".
    out += "| `" + Cell(key) + "` | " + (def.empty() ? "(empty)" : "`" + Cell(def) + "`") + " | " +
           (item->IsDynamic() ? "yes" : "no") + " | " + (meaning == meanings.end() ? "" : Cell(meaning->second)) +
           " |\n";
  }
  // The text ends with a line break, even when there are no rows. Replace depends on that: it puts
  // the end marker directly behind this text, and the marker has to begin a new line.
  return out;
}

// Lists registered keys that have no entry in Meanings; an empty result means that each registered
// setting has one. Only presence counts, so a key entered with an empty text is taken as
// documented although its cell is blank.
std::vector<std::string> Undocumented() {
  MetaConfig config;
  std::vector<std::string> out;
  for (const auto& entry : config.registry()) {
    // The key is copied, so the result stays good after config is destroyed on return.
    if (Meanings().count(entry.first) == 0) out.push_back(entry.first);
  }
  return out;
}

// Lists entries whose key is not registered, as happens when a setting is removed or renamed.
// Markdown walks the registry and so never visits such an entry; the leftover text would not show
// in the table. Renaming a to b without touching the map puts b in Undocumented and a here.
std::vector<std::string> UnknownDocumented() {
  MetaConfig config;
  std::vector<std::string> out;
  // Walking a std::map visits the keys in ascending order, so the list comes out sorted.
  for (const auto& entry : Meanings()) {
    if (config.registry().count(entry.first) == 0) out.push_back(entry.first);
  }
  return out;
}

namespace {

// Offsets just after the begin marker's line and at the start of the end marker's line.
bool Bounds(const std::string& document, size_t* from, size_t* to) {
  // The first begin marker counts, wherever it stands in its line. With B and E as the markers,
  // the text "B", line break, "row", line break, "E" gives begin 0, body 1, from 2 and to 6, which
  // frames "row" and its line break.
  const size_t begin = document.find(kBeginMarker);
  if (begin == std::string::npos) return false;
  // The section starts on the next line, so whatever else follows on the marker's own line stays
  // outside it and survives Replace.
  const size_t body = document.find('\n', begin);
  // A begin marker with no line break after it leaves no line for a section and counts as missing.
  if (body == std::string::npos) return false;
  // Searching from body passes over an end marker that stands before the begin marker or on its
  // line. As long as the marker text does not itself start with a line break, the match lies after
  // body, so from never exceeds to and the length taken in Section cannot wrap.
  const size_t end = document.find(kEndMarker, body);
  // The offsets are written only after this last test, so a false return leaves the caller's
  // values alone.
  if (end == std::string::npos) return false;
  *from = body + 1;
  *to = end;
  return true;
}

}  // namespace

// Copies out the text between the markers. After a Replace it equals the Markdown() that was
// inserted, provided the table holds no end marker itself, since the first one found closes the
// section. Markers on neighbouring lines give true and an empty text; on false, section keeps its
// old content.
bool Section(const std::string& document, std::string* section) {
  size_t from = 0, to = 0;
  if (!Bounds(document, &from, &to)) return false;
  *section = document.substr(from, to - from);
  return true;
}

// Swaps the text between the markers for a fresh table and carries over the markers and everything
// outside them unchanged. Because the markers survive, it can be run again on its own result. On
// false nothing is written to out, so a document without markers gets no table at all.
bool Replace(const std::string& document, std::string* out) {
  size_t from = 0, to = 0;
  // The new text is complete before it is assigned, so out may point to the same string that
  // document refers to.
  if (!Bounds(document, &from, &to)) return false;
  *out = document.substr(0, from) + Markdown() + document.substr(to);
  return true;
}

}  // namespace cfgref
