/*
 * Builds the shared state of the Mainline and registration sides, with the mutable parts behind
 * shared pointers so that copies work on the same data.
 */
#include "native/data_plane/transport/provider_state.hpp"

namespace ruded::data_plane {

Result<ProviderState> new_provider_state(std::shared_ptr<MainlineDhtClient> dht, const Bytes32& endpoint_id,
                                         std::shared_ptr<const crypto::Ed25519SigningKey> signer,
                                         ProviderRecordStore store) {
  // The null test comes first because the comparison dereferences the signer. The client is not
  // checked: announce() answers a null one with an error.
  if (!signer || signer->public_key() != endpoint_id) {
    return fail_protocol("mainline signer does not match the endpoint ID");
  }
  // Checked before the move, while the store can still be read without a lock.
  if (auto ok = validate_provider_store(store); !ok) return std::unexpected(std::move(ok.error()));
  ProviderState state;
  state.dht = std::move(dht);
  state.provider_store = std::make_shared<async::AsyncMutexCell<ProviderRecordStore>>(std::move(store));
  state.key_providers = std::make_shared<async::AsyncMutexCell<std::set<KeyProviderEntry>>>();
  state.endpoint_id = endpoint_id;
  state.signer = std::move(signer);
  return state;
}

RegistrationState new_registration_state() {
  return {std::make_shared<async::AsyncMutexCell<std::set<Bytes32>>>(), std::make_shared<std::atomic<bool>>(false)};
}

}  // namespace ruded::data_plane
