// The node list a cluster run shares between the launcher (which writes it
// as "cluster.nodes" in the run directory) and the control-plane stand-in
// (which reads it). One line per node, "key=value" words after "node <id>":
//   node 0 service_port=19000 callback_port=19001 msg_port=19002
//        base_dir=/run/x/node0/data base_dir_md=/run/x/node0/md
// (all on one line), and "journal_dev=/dev/loopN" when the node's write log
// lives on a block device of its own (else it is a file in base_dir_md).
// A node of the native volume store adds "store=native pool_size=BYTES": its
// pool is the data file base_dir/<id>/data of that size, its store's journal
// the journal_dev (which it must have); other nodes keep the file-system
// store ("store=fs", the default, is not written).
// Reading checks every field (ids dense from 0, ports 1..65535, absolute
// paths without "..") and reports the first bad line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct node_entry {
  uint32_t id = 0;
  uint16_t service_port = 0;   // the daemon's control-plane service
  uint16_t callback_port = 0;  // where the control plane serves callbacks
  uint16_t msg_port = 0;       // the daemon's messaging address on loopback
  std::string base_dir;
  std::string base_dir_md;
  std::string journal_dev;  // empty: the log is a file in base_dir_md
  bool native = false;      // the native volume store instead of the file-system store
  uint64_t pool_size = 0;   // native: bytes of the pool's data file
};

// Ports of node `id` for a cluster whose ports start at `base`.
node_entry make_node(uint32_t id, uint16_t base, const std::string& node_dir);

std::string format_nodes(const std::vector<node_entry>& nodes);

// Returns an empty string on success, else what is wrong.
std::string parse_nodes(const std::string& text, std::vector<node_entry>& out);

// Absolute, no "." or ".." component, no whitespace or control characters.
bool safe_path(const std::string& p);

}  // namespace tools
