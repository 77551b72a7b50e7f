// The feature bits this server registers with at the mgr and sends in its heartbeats; peers
// read them to choose which optional parts of the server-to-server messages they send. The
// end-to-end fixture lists servers with the same bits, so that its servers meet each other as
// servers of this version do.
#pragma once

// IPv6 NIC entries (1), a sync NIC list (2), the version text (4); 11, 12 and 14 are read by the
// rename handlers; the others carry no meaning here.
inline constexpr unsigned kMdsFeatureBits[] = {0, 1, 2, 4, 8, 9, 11, 12, 13, 14};
