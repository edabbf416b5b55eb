// Scenario files of the control-plane stand-in: one step per line, words
// separated by blanks, '#' starts a comment. Each step names a verb, the
// daemons it goes to ("all" or a node id) and the verb's own arguments; an
// optional last word "expect=<code>" makes the run fail when a reply's code
// differs. Verbs (arguments after the target):
//   init_check                  BlockInitCheck with the node's base_dir
//   init                        BlockInit with the cluster database
//   node_up                     NodeUp for every node of the cluster
//   stats                       NodeStatGet and StorageLoadGet
//   volume_create DEV SIZE [KEY=VALUE]...
//                               add a volume to the database, BlockCreate;
//                               keys: stripe (bytes), aggr (none|basic),
//                               sets, replicas, mount (node), ro (0|1),
//                               journal (0|1: the targets log its data),
//                               flush (strict|delayed|skip)
//   device_status DEV           DeviceStatusGet: the code, the number of
//                               set records and each set's state and its
//                               current, next, read and write nodes
//   scan_start [resume]         DeviceScanStart (resume: an interrupted scan)
//   scan_stop [pause]           DeviceScanStop (pause: resumable later)
//   scan_status                 DeviceScanStatus: the last and the running
//                               scan status files, each on one line
//   wait_callback METHOD MS     wait until each target sent METHOD
//   await_ready MS              wait for BlockReady from each target whose
//                               last init answered 0 (others are not waited)
//   uninit                      BlockUninit
//   ping NODE                   Ping of NODE (any id) and its completion:
//                               the code is the BlockStateOpComplete status
//   quiesce DEV SECONDS [path=MOUNT] [id=QUIESCE_ID]
//                               BlockQuiesce: the volume's I/O is held for
//                               SECONDS once every replica flushed (MOUNT:
//                               the file system frozen around it); the code
//                               is the reply's when not 0, else the
//                               completion's (the quiesce is in place)
//   unquiesce DEV               BlockUnquiesce: the hold ends now
//   snapshot DEV SNAP [ro=0|1] [path=MOUNT] [freeze=0|1] [id=QUIESCE_ID]
//                               BlockStateClone of the volume into SNAP (read-
//                               only unless ro=0; MOUNT frozen with freeze=1;
//                               inside the running quiesce QUIESCE_ID): the
//                               code is the BlockStateCloneComplete status;
//                               on 0 the database records SNAP as a volume
//                               attached nowhere, its sets listing the nodes
//                               that made their copy, and BlockCreate of it
//                               goes to every daemon not marked down
//   restore DEV SNAP            BlockRestore of the volume from SNAP: the
//                               code is the reply's when not 0, else the
//                               BlockStateOpComplete status
// Cluster changes take no target: the database takes them with a new version
// and every daemon not marked down is sent the change.
//   domain ID active|inactive   DomainStateChange (a new ID adds a domain)
//   option NAME=VALUE           RuntimeConfigChange with every option set
//   volume_move DEV NODE        BlockStateChange: the volume is mounted on NODE
//                               (none: on no node)
//   volume_resize DEV SIZE      BlockStateChange: the volume's new size
//   volume_nodev DEV 0|1        BlockStateChange: no_device cleared or set
//   volume_add_node DEV NODE [set=S] [pool=P] [sources=A,B,...]
//                               BlockStateChange: NODE (with its pool P, its
//                               own id unless given) joins the new nodes of
//                               set S (0 unless given), which starts a
//                               replica add to it; sources: the current
//                               nodes of the set it may copy from
//   volume_remove_node DEV NODE [set=S]
//                               BlockStateChange: NODE leaves the members
//                               of set S (0 unless given); its daemon
//                               releases its replica
//   node_rejoin NODE            NodeUp about NODE, marked down before (its
//                               daemon restarted), to every other daemon; the
//                               node itself then takes init, await_ready and
//                               node_up
// A volume change carries an operation id (printed with the step); each
// daemon's completion of it is its BlockStateOpComplete callback.
// Parsing checks every word and returns the first bad line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

struct step {
  int line = 0;
  std::string verb;
  bool all = true;          // to every daemon
  bool cluster = false;     // a cluster change: once, to every live daemon
  uint32_t node = 0;        // else to this one
  std::vector<std::string> args;
  std::optional<int64_t> expect;
};

// Known callback method names, for wait_callback.
bool known_callback(const std::string& method);

// Returns an empty string on success, else "line N: what is wrong".
std::string parse_scenario(const std::string& text, uint32_t num_nodes, std::vector<step>& out);

bool parse_u64(const std::string& s, uint64_t& out);

// A comma-separated list of one to five node ids (each below 3000).
bool parse_node_list(const std::string& s, std::vector<uint32_t>& out);

}  // namespace tools
