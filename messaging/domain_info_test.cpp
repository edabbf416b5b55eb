/*
 * Exercises building, copying and looking up domain maps, starting from a two-entry list with
 * rack-a at index 0 and rack-b at index 1. Both copy tests read the source map again afterwards,
 * to show that a change lands only in the copy.
 */
#include "messaging/domain_info.h"

#include <gtest/gtest.h>

namespace cdb {
namespace {

std::vector<domain> two() { return {{"rack-a", DomainState::active}, {"rack-b", DomainState::inactive}}; }

TEST(DomainInfo, MakeMapsNodesToDomainIndices) {
  // Node 1 is given first rack-b (index 1), then rack-a (index 0), so a stored 0 can only come
  // from its second pair.
  auto info = domain_info::make(DomainPolicy::strict, two(),
                                {{1, "rack-b"}, {2, "rack-a"}, {3, ""}, {1, "rack-a"}});
  EXPECT_EQ(info->policy, DomainPolicy::strict);
  EXPECT_EQ(info->domains, two());
  EXPECT_EQ(info->node_domain.size(), 2u);    // the empty id is skipped
  EXPECT_EQ(info->node_domain.at(1), 0u);     // the later pair wins
  EXPECT_EQ(info->domain_for_node(2).id, "rack-a");
  // The pattern quotes the condition asserted in index(), so rewording it there means changing it
  // here.
  EXPECT_DEATH(domain_info::make(DomainPolicy::strict, two(), {{1, "nowhere"}}), "it != domains.end");
}

TEST(DomainInfo, NodeWithoutDomainGetsNoDomain) {
  auto info = domain_info::make(DomainPolicy::eventual, two(), {{1, "rack-a"}});
  const domain& d = info->domain_for_node(9);
  EXPECT_EQ(d.id, "");
  EXPECT_EQ(d.state, DomainState::active);
  // Compares addresses, since a different object with an empty id and active state would pass the
  // two checks above.
  EXPECT_EQ(&d, &domain_info::no_domain);
}

TEST(DomainInfo, MoveNodeCopiesAndLeavesOriginal) {
  auto info = domain_info::make(DomainPolicy::eventual, two(), {{1, "rack-a"}});
  auto moved = domain_info::make(info, 1, "rack-b");
  EXPECT_EQ(moved->domain_for_node(1).id, "rack-b");
  EXPECT_EQ(info->domain_for_node(1).id, "rack-a");
  auto removed = domain_info::make(moved, 1, "");
  EXPECT_EQ(removed->domain_for_node(1).id, "");
  // Shows that the entry is really erased; the empty id above would not tell that from a node
  // mapped to an unnamed domain.
  EXPECT_TRUE(removed->node_domain.empty());
  EXPECT_EQ(removed->domains, two());
}

TEST(DomainInfo, AddOrReplaceDomainKeepsIndices) {
  auto info = domain_info::make(DomainPolicy::eventual, two(), {{1, "rack-b"}});
  auto replaced = domain_info::make(info, domain{"rack-b", DomainState::active}, DomainPolicy::strict);
  ASSERT_EQ(replaced->domains.size(), 2u);
  EXPECT_EQ(replaced->domains[1].state, DomainState::active);
  // Node 1 still stores index 1 and sees the new state through it, with no change to its own
  // entry.
  EXPECT_EQ(replaced->domain_for_node(1).state, DomainState::active);
  EXPECT_EQ(replaced->policy, DomainPolicy::strict);
  EXPECT_EQ(info->domains[1].state, DomainState::inactive);

  auto added = domain_info::make(replaced, domain{"rack-c", DomainState::inactive}, DomainPolicy::eventual);
  ASSERT_EQ(added->domains.size(), 3u);
  EXPECT_EQ(index(added->domains, "rack-c"), 2u);
  EXPECT_EQ(index(added->domains, "rack-b"), 1u);
  EXPECT_EQ(added->policy, DomainPolicy::eventual);
}

TEST(DomainInfo, FindIndexDoesNotAssert) {
  EXPECT_EQ(find_index(two(), "rack-b"), 1u);
  EXPECT_EQ(find_index(two(), "x"), std::nullopt);
  // An empty id gets no special treatment here: it is searched for like any other.
  EXPECT_EQ(find_index({}, ""), std::nullopt);
}

}  // namespace
}  // namespace cdb
