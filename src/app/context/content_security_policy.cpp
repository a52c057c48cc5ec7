/*
 * Builds the policy in one pass over kPolicyDirectives, so the hash sources land before the
 * separator of the directive that follows.
 */
#include "app/context/content_security_policy.hpp"

namespace ruded::app::context {

std::string content_security_policy(std::span<const std::string_view> script_hash_sources) {
  std::string policy;
  for (const std::string_view directive : kPolicyDirectives) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
    // The trailing space keeps longer names such as script-src-elem from matching.
    if (directive.starts_with("script-src ")) {
      for (const std::string_view source : script_hash_sources) {
        policy += ' ';
        policy += source;
      }
    }
  }
  return policy;
}

}  // namespace ruded::app::context
