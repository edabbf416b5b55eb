// cdb::domain_info: which failure domain each node belongs to, the state of
// every domain and the cluster's domain policy, at one moment.
//
// A map is immutable once made and shared through cdb::domain_info_ref; every
// change makes a new map (the copy operations below), and readers on any
// thread keep the one they hold alive. An unknown domain id given to the
// asserting operations is a broken invariant: callers fed from outside check
// it first with find_index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "messaging/node_id.h"

namespace cdb {

using domain_id = std::string;  // empty: no domain

enum class DomainState : uint32_t { active = 0, inactive = 1 };
enum class DomainPolicy : uint32_t { eventual = 0, strict = 1 };

struct domain {
  domain_id id;
  DomainState state = DomainState::active;

  friend bool operator==(const domain&, const domain&) = default;
};

// Position of the first domain with that id; an unknown id is a broken
// invariant.
uint32_t index(const std::vector<domain>& domains, const domain_id& id);
// The same without the assertion.
std::optional<uint32_t> find_index(const std::vector<domain>& domains, const domain_id& id);

struct domain_info;
using domain_info_ref = std::shared_ptr<const domain_info>;

struct domain_info {
  std::unordered_map<net::node_id, uint32_t> node_domain;  // node -> index in domains
  std::vector<domain> domains;
  DomainPolicy policy = DomainPolicy::eventual;

  // The domain of nodes that have none: empty id, active.
  static const domain no_domain;

  // A new map; pairs with an empty id are skipped, a later pair for the same
  // node wins. Every non-empty id must be among `domains`.
  static domain_info_ref make(DomainPolicy policy, const std::vector<domain>& domains,
                              const std::vector<std::pair<net::node_id, domain_id>>& node_domains);
  // A copy with one node moved to `id` (which must exist), or removed from
  // every domain when `id` is empty.
  static domain_info_ref make(const domain_info_ref& info, net::node_id node, const domain_id& id);
  // A copy with the domain added at the end or its state replaced in place
  // (indices never change), and the policy set.
  static domain_info_ref make(const domain_info_ref& info, const domain& d, DomainPolicy policy);

  const domain& domain_for_node(net::node_id node) const noexcept;
};

}  // namespace cdb
