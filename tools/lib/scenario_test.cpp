/*
 * Checks the scenario parser and the node list format with literal text, starting no daemon. The
 * Scenario tests first parse good scripts and look at the resulting steps, then run a table of bad
 * lines and look for a telling piece of each error. The ClusterNodes tests write node entries to
 * text and read them back, refuse malformed entries, and try safe_path on both kinds of path. Most
 * scenario calls pass 3 as the node count, so valid targets are 0 to 2.
 */
#include "tools/lib/scenario.h"

#include <gtest/gtest.h>

#include "tools/lib/cluster_nodes.h"

namespace tools {
namespace {

// Follows four steps through comments, a blank line, both kinds of target and optional
// expectations.
TEST(Scenario, ParsesStepsTargetsArgumentsAndExpectations) {
  std::vector<step> s;
  ASSERT_EQ(parse_scenario("# bring up\n\ninit_check all expect=0\ninit 2  # one node\n"
                           "wait_callback 1 BlockReady 5000\nvolume_create all 7 1048576 expect=-95\n",
                           3, s),
            "");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].verb, "init_check");
  EXPECT_TRUE(s[0].all);
  EXPECT_EQ(s[0].expect, 0);
  EXPECT_EQ(s[0].line, 3);
  EXPECT_FALSE(s[1].all);
  EXPECT_EQ(s[1].node, 2u);
  // No expectation is an empty optional, which differs from the expected code 0 of the first step.
  EXPECT_FALSE(s[1].expect);
  // Neither the target nor an expect= word is left in args.
  EXPECT_EQ(s[2].args, (std::vector<std::string>{"BlockReady", "5000"}));
  EXPECT_EQ(s[3].expect, -95);
}

// Cluster changes take no target: they go once to every live daemon.
TEST(Scenario, ClusterChangesTakeNoTarget) {
  std::vector<step> s;
  // Mixes in init as the one verb here with a target, to show that the flag comes from the verb
  // and not from the look of the line.
  ASSERT_EQ(parse_scenario("domain rack-b inactive\noption num_threads=3\ninit 1\nnode_rejoin 2\n", 3, s), "");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_TRUE(s[0].cluster);
  EXPECT_EQ(s[0].args, (std::vector<std::string>{"rack-b", "inactive"}));
  EXPECT_TRUE(s[1].cluster);
  EXPECT_EQ(s[1].args, (std::vector<std::string>{"num_threads=3"}));
  EXPECT_FALSE(s[2].cluster);
  EXPECT_EQ(s[2].node, 1u);
  EXPECT_TRUE(s[3].cluster);
  // The node is an argument here and not the step's target, so it is found in args.
  EXPECT_EQ(s[3].args, (std::vector<std::string>{"2"}));
}

// A ping names its target daemon and the node it pings, which may be any
// id: the daemon, not the script, decides what it knows.
TEST(Scenario, PingNamesAnyNode) {
  std::vector<step> s;
  // Id 2999 passes although the cluster has three nodes, while the target before it must still be
  // one of those.
  ASSERT_EQ(parse_scenario("ping 1 2999 expect=-2\nping all 0\n", 3, s), "");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].node, 1u);
  EXPECT_EQ(s[0].args, (std::vector<std::string>{"2999"}));
  EXPECT_EQ(s[0].expect, -2);
  EXPECT_TRUE(s[1].all);
}

// Volumes: a layout after the size, then the changes the control plane makes.
TEST(Scenario, VolumeStepsTakeTheirSettings) {
  std::vector<step> s;
  ASSERT_EQ(parse_scenario("volume_create all 5 1048576 stripe=786432 aggr=basic sets=3 replicas=2 mount=1 ro=1 flush=delayed\n"
                           "device_status 1 5 expect=-2\nvolume_move 5 2\nvolume_resize 5 2097152\nvolume_nodev 5 1\n",
                           3, s),
            "");
  ASSERT_EQ(s.size(), 5u);
  // Volume id and size plus seven settings make nine words.
  EXPECT_EQ(s[0].args.size(), 9u);
  EXPECT_EQ(s[1].node, 1u);
  EXPECT_EQ(s[1].expect, -2);
  // These three have no target word: the 5 that follows the verb is the volume id.
  for (int i : {2, 3, 4}) EXPECT_TRUE(s[i].cluster) << s[i].verb;
  EXPECT_EQ(s[2].args, (std::vector<std::string>{"5", "2"}));
  // Parsing into the same vector again drops the earlier steps; the size of 2 expected further
  // down relies on that.
  ASSERT_EQ(parse_scenario("volume_create all 6 1048576 replicas=1 journal=1 async=1 early_ack=50\n", 3, s), "");
  EXPECT_EQ(s.back().args.back(), "early_ack=50");
  // Node 3 is just past the last daemon, 2, yet is accepted because this verb allows ids below
  // 3000.
  ASSERT_EQ(parse_scenario("volume_add_node 5 3\nvolume_add_node 5 2 set=1 pool=9 sources=0,1\n", 3, s), "");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(s[0].cluster) << "the node added may be one the stand-in drives no daemon of";
  EXPECT_EQ(s[1].args, (std::vector<std::string>{"5", "2", "set=1", "pool=9", "sources=0,1"}));
  std::vector<uint32_t> ids;
  ASSERT_TRUE(parse_node_list("4,0,2", ids));
  // The ids come back in the order written, not sorted.
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 0, 2}));
}

// Device scans: start (or resume), stop (or pause) and the status files.
TEST(Scenario, ScanStepsTakeTheirOneWord) {
  std::vector<step> s;
  ASSERT_EQ(parse_scenario("scan_start 2 expect=0\nscan_start all resume\nscan_stop 2 pause\nscan_stop all\nscan_status 2\n",
                           3, s),
            "");
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].node, 2u);
  EXPECT_EQ(s[0].expect, 0);
  EXPECT_TRUE(s[0].args.empty());
  EXPECT_EQ(s[1].args, (std::vector<std::string>{"resume"}));
  EXPECT_EQ(s[2].args, (std::vector<std::string>{"pause"}));
  EXPECT_TRUE(s[3].all);
  // Two kinds of refusal: a wrong single word reaches the check of that verb, while a word too
  // many fails earlier on the count and gets the general message about arguments.
  for (const auto& [text, why] : std::vector<std::pair<std::string, std::string>>{
           {"scan_start 2 pause", "only the word resume"},
           {"scan_stop 2 resume", "only the word pause"},
           {"scan_start 2 resume now", "arguments"},
           {"scan_status 2 x", "arguments"}}) {
    const std::string err = parse_scenario(text + "\n", 3, s);
    EXPECT_NE(err.find(why), std::string::npos) << text << ": " << err;
  }
}

// Each text breaks one rule, and the expected piece shows which check refused it. Since checks run
// in a fixed order, a case must pass the earlier ones to reach its own: "volume_create all 5 4096
// stripe=0" has a good id and size so that the setting is what fails. Several cases sit one past a
// limit, such as 600001 ms, node 3 of three, or set=64. The texts have no final newline, which the
// parser accepts.
TEST(Scenario, RefusesBadLinesNamingTheLine) {
  struct tc {
    const char* text;
    const char* error_has;
  } cases[] = {
      {"frobnicate all", "line 1: unknown step"},
      {"\ninit", "line 2: missing target"},
      {"init 3", "no node 3"},
      {"init -1", "no node"},
      {"init 99999999999999999999999", "no node"},
      {"init all extra", "takes 0 arguments"},
      {"init all expect=zero", "bad expect"},
      {"wait_callback all NoSuchCallback 10", "unknown callback"},
      {"wait_callback all BlockReady 600001", "wait limit"},
      {"wait_callback all BlockReady", "takes 2 arguments"},
      {"await_ready all", "takes 1 arguments"},
      {"await_ready all soon", "wait limit"},
      {"ping all", "takes 1 arguments"},
      {"ping 0 x", "bad node id"},
      {"ping 0 2147483648", "bad node id"},
      {"volume_create all 0 4096", "bad volume id"},
      {"volume_create all 5 1000", "multiple of 4096"},
      {"volume_create all 5 -4096", "multiple of 4096"},
      {"domain rack-b", "takes 2 arguments"},
      {"domain all rack-b inactive", "takes 2 arguments"},
      {"domain rack/b inactive", "bad domain id"},
      {"domain rack-b down", "active or inactive"},
      {"domain rack-b inactive expect=0", "no expect="},
      {"option num_threads", "NAME=VALUE"},
      {"option =3", "NAME=VALUE"},
      {"option num_threads=-1", "NAME=VALUE"},
      {"option num threads=3", "takes 1 arguments"},
      {"volume_create all 5 4096 stripe=0", "bad volume setting"},
      {"volume_create all 5 4096 aggr=striped", "bad volume setting"},
      {"volume_create all 5 4096 replicas=6", "bad volume setting"},
      {"volume_create all 5 4096 journal=2", "bad volume setting"},
      {"volume_create all 5 4096 sets=0", "bad volume setting"},
      {"volume_create all 5 4096 ro=yes", "bad volume setting"},
      {"volume_create all 5 4096 colour=red", "bad volume setting"},
      {"volume_create all 5 4096 flush=background", "bad volume setting"},
      {"volume_create all 5 4096 early_ack=101", "bad volume setting"},
      {"device_status all", "takes 1 arguments"},
      {"device_status 0 x", "bad volume id"},
      {"volume_move 5", "takes 2 arguments"},
      {"volume_move 0 5 1", "takes 2 arguments"},
      {"volume_move 5 3000", "bad node id"},
      {"volume_resize 5 1000", "multiple of 4096"},
      {"volume_nodev 5 2", "0 or 1"},
      {"node_rejoin", "takes 1 arguments"},
      {"node_rejoin all 1", "takes 1 arguments"},
      {"node_rejoin 3", "no node 3"},
      {"node_rejoin 1 expect=0", "no expect="},
      {"volume_add_node 5", "takes 2 arguments"},
      {"volume_add_node 0 2", "bad volume id"},
      {"volume_add_node 5 3000", "bad node id"},
      {"volume_add_node 5 2 set=64", "bad add setting"},
      {"volume_cancel_add 5", "takes 2 arguments"},
      {"volume_cancel_add 0 0", "bad volume id"},
      {"volume_cancel_add 5 x", "bad set id"},
      {"volume_add_node 5 2 pool=4294967296", "bad add setting"},
      {"volume_add_node 5 2 sources=", "bad add setting"},
      {"volume_add_node 5 2 sources=0,,1", "bad add setting"},
      {"volume_add_node 5 2 sources=0,1,2,3,4,5", "bad add setting"},
      {"volume_add_node 5 2 replicas=2", "bad add setting"},
      {"volume_add_node 5 2 expect=0", "no expect="},
      {"volume_remove_node 5", "takes 2 arguments"},
      {"volume_remove_node 0 2", "bad volume id"},
      {"volume_remove_node 5 3000", "bad node id"},
      {"volume_remove_node 5 2 set=64", "bad remove setting"},
      {"volume_remove_node 5 2 pool=2", "bad remove setting"},
  };
  for (const auto& c : cases) {
    std::vector<step> s;
    std::string e = parse_scenario(c.text, 3, s);
    // Only a piece is compared, so the rest of a message can be reworded without touching the
    // table.
    EXPECT_NE(e.find(c.error_has), std::string::npos) << c.text << " -> " << e;
  }
}

// The first half sends two nodes through format_nodes and parse_nodes; the second feeds
// parse_nodes entries it must refuse.
TEST(ClusterNodes, RoundTripsAndRefusesBadEntries) {
  std::vector<node_entry> in = {make_node(0, 20000, "/r/node0"), make_node(1, 20000, "/r/node1")};
  // Only the second node gets a device and a native pool, so the first shows that unset fields
  // come back as their defaults and take nothing from its neighbour.
  in[1].journal_dev = "/dev/loop7";
  in[1].native = true;
  // 3221225472 bytes, more than a signed 32-bit number holds, so a narrowed size would show up
  // after the round trip.
  in[1].pool_size = 3ull << 30;
  // Ports are handed out three to a node: with base 20000, node 0 has 20001 as its callback port
  // and node 1 begins at 20000 + 3.
  EXPECT_EQ(in[1].service_port, 20003);
  EXPECT_EQ(in[1].callback_port, 20004);
  EXPECT_EQ(in[1].msg_port, 20005);
  std::vector<node_entry> out;
  ASSERT_EQ(parse_nodes(format_nodes(in), out), "");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].base_dir_md, "/r/node1/md");
  EXPECT_EQ(out[0].callback_port, 20001);
  EXPECT_EQ(out[0].journal_dev, "") << "a node without a log device keeps its log in base_dir_md";
  EXPECT_EQ(out[1].journal_dev, "/dev/loop7");
  EXPECT_FALSE(out[0].native);
  EXPECT_TRUE(out[1].native);
  EXPECT_EQ(out[1].pool_size, 3ull << 30);

  // A valid remainder of an entry, with a blank in front. Cases append it so that the words before
  // it are the only thing wrong.
  const std::string good_rest = " service_port=1 callback_port=2 msg_port=3 base_dir=/a base_dir_md=/b";
  // Ports are tried just outside 1 to 65535, at 0 and 65536. The cases with a bad pool_size do
  // name a journal_dev, so that the size is what gets refused; the last native ones leave out one
  // of the two to show that both are required.
  struct tc {
    std::string text;
    const char* error_has;
  } cases[] = {
      {"", "no nodes"},
      {"node 1" + good_rest, "0, 1, 2"},
      {"node 0 service_port=0 callback_port=2 msg_port=3 base_dir=/a base_dir_md=/b", "service_port"},
      {"node 0 service_port=65536 callback_port=2 msg_port=3 base_dir=/a base_dir_md=/b", "service_port"},
      {"node 0 service_port=1 callback_port=2 msg_port=3 base_dir=rel base_dir_md=/b", "base_dir"},
      {"node 0 service_port=1 callback_port=2 msg_port=3 base_dir=/a/../etc base_dir_md=/b", "base_dir"},
      {"node 0 service_port=1 callback_port=2 msg_port=3 base_dir=/a", "missing"},
      {"node 0 colour=red" + good_rest, "unknown key"},
      {"node 0 journal_dev=/dev/../etc/passwd" + good_rest, "journal_dev"},
      {"node 0 store=lvm" + good_rest, "store"},
      {"node 0 store=native pool_size=-5 journal_dev=/dev/loop1" + good_rest, "pool_size"},
      {"node 0 store=native pool_size=99999999999999999999 journal_dev=/dev/loop1" + good_rest, "pool_size"},
      {"node 0 store=native pool_size=0 journal_dev=/dev/loop1" + good_rest, "pool_size"},
      {"node 0 store=native pool_size=4096" + good_rest, "needs journal_dev"},
      {"node 0 store=native journal_dev=/dev/loop1" + good_rest, "needs journal_dev and pool_size"},
      {"host 0" + good_rest, "expected \"node\""},
  };
  for (const auto& c : cases) {
    // Reuses out from the round trip; what it holds after a refusal is not checked.
    std::string e = parse_nodes(c.text, out);
    EXPECT_NE(e.find(c.error_has), std::string::npos) << c.text << " -> " << e;
  }
}

// Dots within a name are fine, as in "/a/b.c/d", but a whole component of "." or ".." is not, even
// at the end. Blanks and newlines are refused as well, as are empty and relative paths.
TEST(ClusterNodes, SafePaths) {
  for (const char* p : {"/a", "/a/b.c/d", "/tmp/tq-e2e-x1/node0/data"}) EXPECT_TRUE(safe_path(p)) << p;
  for (const char* p : {"", "a/b", "/a/../b", "/a/./b", "/a b", "/a\nb", "/.."}) EXPECT_FALSE(safe_path(p)) << p;
}

}  // namespace
}  // namespace tools
