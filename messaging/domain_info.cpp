/*
 * Resolves domain ids to list positions while a map is being built, so that looking up a node
 * later takes one hash probe and one vector subscript. Each make overload fills or copies an
 * object that is still mutable, then returns it as a pointer to const. Stored positions stay valid
 * in copies because the list is only appended to or overwritten in place.
 */
#include "messaging/domain_info.h"

#include <algorithm>

#include "runtime/tq_assert.h"

namespace cdb {

const domain domain_info::no_domain{};

std::optional<uint32_t> find_index(const std::vector<domain>& domains, const domain_id& id) {
  auto it = std::find_if(domains.begin(), domains.end(), [&](const domain& d) { return d.id == id; });
  if (it == domains.end()) return std::nullopt;
  return static_cast<uint32_t>(it - domains.begin());
}

uint32_t index(const std::vector<domain>& domains, const domain_id& id) {
  auto it = std::find_if(domains.begin(), domains.end(), [&](const domain& d) { return d.id == id; });
  TQ_ASSERT(it != domains.end());
  return static_cast<uint32_t>(it - domains.begin());
}

domain_info_ref domain_info::make(DomainPolicy policy, const std::vector<domain>& domains,
                                  const std::vector<std::pair<net::node_id, domain_id>>& node_domains) {
  auto info = std::make_shared<domain_info>();
  info->domains = domains;
  info->policy = policy;
  for (const auto& [node, id] : node_domains) {
    if (id.empty()) continue;
    // Resolved against the new map's own list, so the domains must be copied in before this loop.
    info->node_domain[node] = index(info->domains, id);
  }
  return info;
}

domain_info_ref domain_info::make(const domain_info_ref& info, net::node_id node, const domain_id& id) {
  auto copy = std::make_shared<domain_info>(*info);
  if (id.empty())
    copy->node_domain.erase(node);
  else
    copy->node_domain[node] = index(copy->domains, id);
  return copy;
}

domain_info_ref domain_info::make(const domain_info_ref& info, const domain& d, DomainPolicy policy) {
  auto copy = std::make_shared<domain_info>(*info);
  // Matches on the id alone: comparing whole values would miss a domain whose state differs and
  // append a second entry with its id.
  auto it = std::find_if(copy->domains.begin(), copy->domains.end(),
                         [&](const domain& x) { return x.id == d.id; });
  if (it != copy->domains.end())
    *it = d;
  else
    copy->domains.push_back(d);
  copy->policy = policy;
  return copy;
}

const domain& domain_info::domain_for_node(net::node_id node) const noexcept {
  auto it = node_domain.find(node);
  if (it == node_domain.end()) return no_domain;
  // This reference points into the map and lives only as long as it does, unlike the static
  // no_domain.
  return domains[it->second];
}

}  // namespace cdb
